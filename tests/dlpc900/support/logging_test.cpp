/*
 * Checks the text of a log line, the two level thresholds, the exception trace and the rotating
 * file sink, mostly by writing to a fresh directory and comparing what the files then hold.
 * Records built by the helpers carry a fixed time, logger and thread name, so expected lines can
 * be spelled out and their lengths computed. Size-related tests write to a sink directly. The
 * others go through get_logger, whose sinks and root level are shared by the process, so each such
 * test adds its own sink and removes it before reading the file.
 */
#include "dlpc900/support/logging.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <sstream>
#include <thread>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/thread_name.hpp"
#include "test_support.hpp"

namespace dlpc900::support {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Reads the fields as local time, because the formatter prints local time. The expected digits
// therefore hold in whatever time zone the tests run.
std::chrono::system_clock::time_point local_time(int year, int month, int day, int hour, int minute,
                                                 int second, int millis) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so March 2026 is stored as 126 and 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving applies on that date. A fixed 0
  // would move summer times by the daylight saving offset.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) +
         std::chrono::milliseconds(millis);
}

// With the time, logger and thread name fixed, two records of one level give lines that differ in
// their message alone. The size calculations below rely on this.
LogRecord record(std::string message, LogLevel level = LogLevel::INFO) {
  return {local_time(2026, 3, 4, 5, 6, 7, 89), level, "dlpc900.gui.app", "MainThread",
          std::move(message)};
}

// std::getline drops the line ends and yields no extra empty entry after a final newline, so the
// size of the result is the number of lines written.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(LogLine, HasTheFixedLayoutAndTheTraceOnTheFollowingLines) {
  // The process id is not a field of the record. The formatter adds it, so the expected text has
  // to be built from the running process.
  const std::string pid = std::to_string(::getpid());
  // Level names are padded to eight columns, the length of CRITICAL, to keep the fields after them
  // aligned.
  const std::pair<LogLevel, std::string> levels[] = {{LogLevel::DEBUG, "DEBUG   "},
                                                     {LogLevel::INFO, "INFO    "},
                                                     {LogLevel::WARNING, "WARNING "},
                                                     {LogLevel::ERROR, "ERROR   "},
                                                     {LogLevel::CRITICAL, "CRITICAL"}};
  for (const auto& [level, padded] : levels)
    EXPECT_EQ(format_log_line(record("已连接 ok", level)),
              "2026-03-04 05:06:07.089 | " + padded + " | pid=" + pid +
                  " | MainThread | dlpc900.gui.app | 已连接 ok");

  auto failed = record("Vendor patch layer 0.17.9 failed", LogLevel::ERROR);
  // The trace follows the message after a newline and gets no prefix of its own, so one record
  // with a two-line trace becomes three lines.
  failed.trace = "RuntimeError: boom\nCaused by: ValueError: inner";
  EXPECT_EQ(lines_of(format_log_line(failed)),
            (std::vector<std::string>{"2026-03-04 05:06:07.089 | ERROR    | pid=" + pid +
                                          " | MainThread | dlpc900.gui.app | Vendor patch "
                                          "layer 0.17.9 failed",
                                      "RuntimeError: boom", "Caused by: ValueError: inner"}));
}

// A record has to pass both thresholds. The debug line fails the sink's INFO level, and the second
// info line fails the root level once that is WARNING, although the sink would take it. Two of the
// four lines remain.
TEST(LogLevelFilter, RootLevelAndSinkLevelBothApply) {
  TempDir dir;
  auto sink = std::make_shared<RotatingFileSink>(
      RotatingFileSink::Options{.path = dir / "a.log", .level = LogLevel::INFO});
  add_log_sink(sink);
  const auto& log = get_logger("dlpc900.test.levels");
  log.debug("below the sink");
  log.info("kept %d", 1);
  set_log_level(LogLevel::WARNING);
  log.info("below the root");
  log.warning("kept %s", "two");
  // The root level outlives this test. Left at WARNING, it would drop the INFO lines that the
  // thread test counts when both run in one process.
  set_log_level(LogLevel::DEBUG);
  remove_log_sink(sink);
  const auto lines = lines_of(read_file(dir / "a.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("| dlpc900.test.levels | kept 1"));
  EXPECT_TRUE(lines[1].ends_with("| dlpc900.test.levels | kept two"));
}

TEST(LoggerException, CarriesTheTraceOfTheFailureBeingHandled) {
  TempDir dir;
  auto sink = std::make_shared<RotatingFileSink>(RotatingFileSink::Options{.path = dir / "a.log"});
  add_log_sink(sink);
  try {
    try {
      throw ValueError("inner");
    } catch (...) {
      // Stores the ValueError being handled inside the new RuntimeError, which is the link the
      // trace follows from the outer failure to its cause.
      std::throw_with_nested(RuntimeError("outer"));
    }
  } catch (...) {
    // The exception is not passed in: the logger picks up the one being handled, so this call has
    // to stay inside the catch block.
    get_logger("dlpc900.test.trace").exception("Step %s failed", "x");
  }
  remove_log_sink(sink);
  const auto lines = lines_of(read_file(dir / "a.log"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].find(" | ERROR    | ") != std::string::npos);
  EXPECT_TRUE(lines[0].ends_with("| Step x failed"));
  // The object thrown by std::throw_with_nested has a library type derived from RuntimeError, yet
  // the trace has to show the name RuntimeError.
  EXPECT_EQ(lines[1], "RuntimeError: outer");
  EXPECT_EQ(lines[2], "Caused by: ValueError: inner");
}

// The file's size decides, in bytes: a line of Chinese text counts three bytes per character.
TEST(RotatingFileSink, RotatesBeforeALineWouldReachTheLimit) {
  const std::string pid = std::to_string(::getpid());
  // Measured rather than written as a number, because the process id in the prefix has a varying
  // number of digits.
  const std::size_t prefix = format_log_line(record("")).size();
  struct Case {
    const char* name;
    std::size_t existing;  // bytes already in the file
    std::string message;   // the next record's message
    std::int64_t max_bytes;
    bool rotates;
  };
  const std::string ascii(20, 'a');
  const std::string chinese = "通道";  // 2 characters, 6 bytes
  // The extra byte is the newline the sink writes after the line.
  const std::int64_t line = static_cast<std::int64_t>(prefix + ascii.size() + 1);
  const std::int64_t cjk_line = static_cast<std::int64_t>(prefix + chinese.size() + 1);
  // A file rotates when its size plus the new line is equal to the limit or above it. The first
  // three cases put the sum one byte below, at and one byte above the limit. The Chinese message
  // has 6 bytes but 2 characters, so a count in characters would come out 4 lower, fall under the
  // limit and miss the rotation. The last line is longer than its limit of 10, but rotating an
  // empty file would gain no room.
  const Case cases[] = {
      {"stays below", 100, ascii, 100 + line + 1, false},
      {"reaches the limit", 100, ascii, 100 + line, true},
      {"crosses the limit", 100, ascii, 100 + line - 1, true},
      {"bytes, not characters", 100, chinese, 100 + cjk_line - 2, true},
      {"empty file never rotates", 0, ascii, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The newline is part of the count, giving exactly the wanted number of bytes. It also matters
    // that the content ends in one, since the sink would first finish a torn line and so add a
    // byte. For zero bytes no file is prepared, as the subtraction would wrap around.
    if (c.existing) write_file(dir / "q.log", std::string(c.existing - 1, 'x') + "\n");
    RotatingFileSink sink({.path = dir / "q.log", .max_bytes = c.max_bytes, .backup_count = 2});
    sink.write(record(c.message));
    const std::string written = format_log_line(record(c.message)) + "\n";
    if (c.rotates) {
      EXPECT_EQ(dir.names(), (std::vector<std::string>{"q.log", "q.log.1"}));
      EXPECT_EQ(std::filesystem::file_size(dir / "q.log.1"), c.existing);
      EXPECT_EQ(read_file(dir / "q.log"), written);
      // The file begun by the rotation is owner-only, like the one it replaced.
      for (const char* name : {"q.log", "q.log.1"})
        EXPECT_EQ(std::filesystem::status(dir / name).permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << name;
    } else {
      EXPECT_EQ(dir.names(), (std::vector<std::string>{"q.log"}));
      EXPECT_EQ(std::filesystem::file_size(dir / "q.log"), c.existing + written.size());
    }
  }
}

TEST(RotatingFileSink, KeepsTheNewestBackupsAcrossManyRotations) {
  TempDir dir;
  // All messages here have two digits, so one measured length holds for the 40 lines. With a limit
  // of 2 * line + 1, a second line still fits and a third starts a new file.
  const std::int64_t line = static_cast<std::int64_t>(format_log_line(record("00")).size() + 1);
  {
    // Two lines per file.
    RotatingFileSink sink({.path = dir / "q.log", .max_bytes = 2 * line + 1, .backup_count = 5});
    for (int i = 0; i < 40; ++i) sink.write(record(format("%02d", i)));
  }
  // Forty lines fill 20 files. The current one and five backups remain, which is 12 lines, numbers
  // 28 to 39.
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"q.log", "q.log.1", "q.log.2", "q.log.3",
                                                   "q.log.4", "q.log.5"}));
  // Oldest first: .5 holds lines 28 and 29, q.log lines 38 and 39.
  int expected = 28;
  for (const char* name : {"q.log.5", "q.log.4", "q.log.3", "q.log.2", "q.log.1", "q.log"}) {
    // The counter advances once per line read, so a lost, repeated or misplaced line makes the
    // comparisons after it fail as well.
    for (const auto& l : lines_of(read_file(dir / name)))
      EXPECT_TRUE(l.ends_with(format("| %02d", expected++))) << name << ": " << l;
  }
  EXPECT_EQ(expected, 40);

  // A new sink on the same file appends, so the log runs on across program starts.
  RotatingFileSink again({.path = dir / "q.log", .max_bytes = 1 << 20, .backup_count = 5});
  again.write(record("40"));
  EXPECT_EQ(lines_of(read_file(dir / "q.log")).size(), 3u);
}

TEST(RotatingFileSink, LinesFromManyThreadsStayWholeAndCarryTheirThreadNames) {
  TempDir dir;
  constexpr int kThreads = 4;
  constexpr int kLines = 400;
  // Small files so that rotation happens under contention, large enough that nothing is dropped.
  auto sink = std::make_shared<RotatingFileSink>(
      RotatingFileSink::Options{.path = dir / "q.log", .max_bytes = 40'000, .backup_count = 50});
  add_log_sink(sink);
  std::vector<std::thread> threads;
  // Each thread puts its number in both its name and its messages, so a line that carries another
  // thread's name can be told apart.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      set_current_thread_name("worker-" + std::to_string(t));
      for (int i = 0; i < kLines; ++i)
        get_logger("dlpc900.test.threads").info("line %d of %d", i, t);
    });
  // The threads must be finished before the sink is removed, or their remaining lines would not
  // reach the file.
  for (auto& thread : threads) thread.join();
  remove_log_sink(sink);

  // The pattern has to match the complete line, so two lines mixed together fail it. It reads the
  // thread number as a single digit, which limits kThreads to 10.
  const std::regex layout(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \| INFO     \| pid=\d+ \| worker-(\d) \| )"
      R"(dlpc900\.test\.threads \| line \d+ of (\d))");
  int total = 0;
  for (const auto& name : dir.names()) {
    EXPECT_LT(std::filesystem::file_size(dir / name), 40'000u) << name;
    for (const auto& l : lines_of(read_file(dir / name))) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, layout)) << l;
      EXPECT_EQ(m[1], m[2]);
      ++total;
    }
  }
  // More than two files prove that the log rotated at least twice while the threads ran. Roughly
  // 1600 lines of about 100 bytes need some four files, far fewer than the 51 that are kept.
  EXPECT_GT(dir.names().size(), 2u);
  EXPECT_EQ(total, kThreads * kLines);
}

// A line that does not fit on a full disk (here: a file-size limit) is dropped whole, never left as
// a fragment that the next line would join; a fragment already there is ended first.
TEST(RotatingFileSink, ALineIsWrittenWholeOrNotAtAll) {
  TempDir dir;
  RotatingFileSink sink({.path = dir / "q.log"});
  const auto line = [](const char* message) { return format_log_line(record(message)) + "\n"; };
  sink.write(record("first"));
  {
    // Leaves room for ten bytes of the next line, so a plain write could store a fragment. The
    // limit ends with this block, and the next write has space again.
    testing::FileSizeLimit full(line("first").size() + 10);
    sink.write(record("does not fit"));
  }
  EXPECT_EQ(read_file(dir / "q.log"), line("first"));
  sink.write(record("second"));
  // Puts a fragment without a newline at the end while the sink is in use, so the sink has to
  // notice a torn line that it did not write itself.
  write_file(dir / "q.log", read_file(dir / "q.log") + "torn");
  sink.write(record("third"));
  EXPECT_EQ(read_file(dir / "q.log"), line("first") + line("second") + "torn\n" + line("third"));
}

TEST(RotatingFileSink, AFileThatCannotBeOpenedRaisesOSError) {
  TempDir dir;
  // The constructor already opens the file, so a missing directory is reported there and not at
  // the first record. The directory is not created.
  EXPECT_EQ(testing::typed_error_text(
                [&] { RotatingFileSink sink({.path = dir / "missing" / "q.log"}); }),
            "OSError: [Errno 2] No such file or directory: '" +
                (dir / "missing" / "q.log").string() + "'");
}

}  // namespace
}  // namespace dlpc900::support
