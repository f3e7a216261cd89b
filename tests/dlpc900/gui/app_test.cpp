// The application-wide failure handler, the single-instance lock, the start-up cleaning of what
// killed writes left, and the icon.
#include "dlpc900/gui/app.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLockFile>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QTranslator>
#include <QtTest/QTest>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <thread>

#include "dlpc900/diagnostics.hpp"
#include "dlpc900/errors.hpp"
#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/update_controller.hpp"
#include "dlpc900/virtual_board.hpp"
#include "gui_test_support.hpp"
#include "test_support.hpp"

namespace dlpc900::testing {
namespace {

using gui::PromptKind;

// Builds the body expected in the crash box: the failure's own message, a blank line, a Chinese
// lead-in and the path of the log. The path is read at the moment of the call, so call this while
// the log that the handler reported is still the active one.
QString crash_text(const QString& failure) {
  return failure + QStringLiteral("\n\n详细信息已写入：\n") +
         QString::fromStdString(active_log_path().string());
}

// Level and exact message must both match, so other critical records written during a test do not
// change the count.
int critical_lines(const LogCapture& logs) {
  int count = 0;
  for (const auto& record : logs.records())
    if (record.level == support::LogLevel::CRITICAL &&
        record.message == "Unhandled application exception")
      ++count;
  return count;
}

namespace app_test {

// The texts Qt puts on its own buttons and in its file dialog.
QStringList qt_texts() {
  // The widgets are built anew on each call, so their texts come from whichever translator is
  // installed at that moment.
  QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Yes |
                       QDialogButtonBox::No | QDialogButtonBox::Save | QDialogButtonBox::Discard);
  QStringList texts;
  // This order fixes the first six entries of the lists that the test compares with; the two file
  // dialog labels follow.
  for (auto button : {QDialogButtonBox::Ok, QDialogButtonBox::Cancel, QDialogButtonBox::Yes,
                      QDialogButtonBox::No, QDialogButtonBox::Save, QDialogButtonBox::Discard})
    texts << box.button(button)->text();
  QFileDialog dialog;
  // The labels are child widgets of Qt's own dialog. With a native dialog findChild could return
  // null, and the lookup below dereferences its result unchecked.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  for (const char* name : {"lookInLabel", "fileNameLabel"})
    texts << dialog.findChild<QLabel*>(QString::fromLatin1(name))->text();
  return texts;
}

}  // namespace app_test

TEST_F(GuiTest, QtsOwnDialogsSpeakChineseAndStayEnglishWithoutTheTranslation) {
  const QStringList english = {"OK",   "Cancel",  "&Yes",     "&No",
                               "Save", "Discard", "Look in:", "File &name:"};
  // The baseline without a translator. It shows that the Chinese texts below come from the
  // installation and not from the environment.
  ASSERT_EQ(app_test::qt_texts(), english);
  {
    ScopedLogCapture logs;
    QTranslator* translator = gui::install_qt_translations();
    ASSERT_NE(translator, nullptr) << "Debian's qt6-translations-l10n is not installed";
    const QStringList chinese = app_test::qt_texts();
    // The texts are already collected, so the translator goes before they are compared. A failed
    // comparison then cannot leave Chinese texts behind for the English check further down or for
    // later tests.
    QCoreApplication::removeTranslator(translator);
    delete translator;
    EXPECT_EQ(chinese, (QStringList{"确定", "取消", "是(&Y)", "否(&N)", "保存", "丢弃",
                                    "查找范围：", "文件名称(&N)："}));
    // A successful installation logs nothing.
    EXPECT_TRUE(logs->records().empty());
  }
  // A folder without the file: English, and one line in the log naming the folder.
  TempDir empty;
  const std::string folder = empty.path().string();
  // A fresh capture, begun after the first one's scope has ended, so the single record counted
  // below can only come from the failed installation.
  ScopedLogCapture logs;
  EXPECT_EQ(gui::install_qt_translations(QString::fromStdString(folder)), nullptr);
  EXPECT_EQ(app_test::qt_texts(), english);
  ASSERT_EQ(logs->records().size(), 1u);
  EXPECT_EQ(logs->records()[0].level, support::LogLevel::WARNING);
  EXPECT_NE(logs->records()[0].message.find(folder), std::string::npos);
}

TEST_F(GuiTest, AFailureInASlotIsLoggedAndShownAndTheEventLoopGoesOn) {
  ScopedLogCapture logs;
  QPushButton button(QStringLiteral("出错"));
  button.show();
  // The slot throws a failure that carries another as its cause. The box is expected to show just
  // the outer message, while the log's trace names both, outermost first.
  QObject::connect(&button, &QPushButton::clicked, [] {
    try {
      throw ValueError("源头");
    } catch (...) {
      std::throw_with_nested(RuntimeError("槽函数失败"));
    }
  });
  ScriptedPrompts prompts;
  // The expectation is queued before the click because the box opens while the click is still
  // being delivered. A null parent means the box is tied to no window.
  prompts.expect(PromptKind::CRITICAL, QStringLiteral("未处理的软件异常"),
                 [](const gui::PromptRequest& request) {
                   EXPECT_EQ(request.text, crash_text(QStringLiteral("槽函数失败")));
                   EXPECT_EQ(request.parent, nullptr);
                   return gui::default_answer(request);
                 });

  QTest::mouseClick(&button, Qt::LeftButton);
  bool later_event_ran = false;
  // A zero timer fires only when the event loop runs again, so the flag proves that events are
  // still handled after the failure.
  QTimer::singleShot(0, [&] { later_event_ran = true; });
  EXPECT_TRUE(QTest::qWaitFor([&] { return later_event_ran; }, kHangTimeoutMs));

  ASSERT_EQ(critical_lines(*logs.sink), 1);
  for (const auto& record : logs->records())
    if (record.level == support::LogLevel::CRITICAL) {
      EXPECT_EQ(record.trace, "RuntimeError: 槽函数失败\nCaused by: ValueError: 源头");
    }
}

// Fails in event delivery itself instead of in a slot, which gives the test a second source of
// failures with a different message.
class FailingEvents : public QObject {
 public:
  bool event(QEvent*) override { throw RuntimeError("事件失败"); }
};

TEST_F(GuiTest, ARepeatingFailureShowsOneCrashBoxAndOnlyLogsTheRest) {
  ScopedLogCapture logs;
  QPushButton button(QStringLiteral("每次都出错"));
  button.show();
  QObject::connect(&button, &QPushButton::clicked, [] { throw RuntimeError("重复的失败"); });
  FailingEvents other;
  ScriptedPrompts prompts;
  // While the box is open another failure comes; it is only logged.
  prompts.expect(PromptKind::CRITICAL, QStringLiteral("未处理的软件异常"),
                 [&](const gui::PromptRequest& request) {
                   // sendEvent delivers synchronously, so this failure happens before the box's
                   // answer is returned, that is, while the box still counts as open.
                   QEvent event(QEvent::User);
                   QCoreApplication::sendEvent(&other, &event);
                   return gui::default_answer(request);
                 });
  QTest::mouseClick(&button, Qt::LeftButton);
  // The same failure again after the box was closed is only logged too.
  QTest::mouseClick(&button, Qt::LeftButton);
  QTest::mouseClick(&button, Qt::LeftButton);

  EXPECT_EQ(prompts.records().size(), 1u);
  // Three clicks and the one event sent from inside the box make 3 + 1 = 4 records, against a
  // single prompt.
  EXPECT_EQ(critical_lines(*logs.sink), 4);
}

TEST(TerminateHandler, AFailureNothingCatchesIsLoggedAtCriticalBeforeTheAbort) {
  // This style runs the test binary again for the child instead of only forking, which suits a
  // statement that starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An exception that leaves a thread's function calls std::terminate, which reaches the installed
  // handler. The pattern is matched against what the dying child wrote to standard error.
  EXPECT_DEATH(
      {
        gui::install_terminate_handler();
        std::thread([] { throw RuntimeError("线程失败"); }).join();
      },
      "Unhandled application exception");
}

TEST(ApplicationLock, ASecondHolderIsRefusedAndAStaleLockIsTaken) {
  TempDir dir;
  // The folder "product" does not exist yet, so taking the lock has to create it too.
  const auto path = dir / "product" / "quorvel.lock";
  auto first = gui::acquire_application_lock(path);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::filesystem::exists(path));
  // A held lock gives an empty result, not an exception; exceptions are kept for failures of the
  // system, as the next test shows.
  EXPECT_FALSE(gui::acquire_application_lock(path));
  first.reset();
  EXPECT_FALSE(std::filesystem::exists(path));

  // Left behind by a process that no longer exists on this host.
  char host[256] = {};
  // One byte less than the array holds, so the zero-filled last byte ends the name even if it is
  // cut.
  gethostname(host, sizeof host - 1);
  // QLockFile's layout: process id, application name, host name. The id lies above the largest
  // that Linux hands out, and the host must be this one, since a process on another host cannot be
  // looked up.
  std::ofstream(path) << "2147483000\nquorvel\n" << host << "\n";
  EXPECT_TRUE(gui::acquire_application_lock(path));
}

// A full disk (here: a file-size limit, which fails the lock file's write the same way) is no other
// instance: the failure says what the system said, and the lock is taken once there is room.
TEST(ApplicationLock, ALockFileThatCannotBeWrittenIsNoOtherInstance) {
  TempDir dir;
  const auto path = dir / "product" / "quorvel.lock";
  // The folder is made beforehand, so under the limit only the lock file's own write can fail.
  std::filesystem::create_directories(path.parent_path());
  {
    FileSizeLimit full(0);
    const OSError e = expect_throw<OSError>([&] { gui::acquire_application_lock(path); });
    EXPECT_EQ(e.error_code(), EFBIG) << e.what();
  }
  // The failed attempt must leave no partial lock file, which a later start could take for a held
  // lock.
  EXPECT_TRUE(std::filesystem::is_empty(path.parent_path()));
  EXPECT_TRUE(gui::acquire_application_lock(path));
}

// What writes killed in an earlier run left in the program's own folders goes at the next start,
// and nothing else does: every folder, every name our writers give a temporary, and names beside
// them that are not temporaries or not ours.
TEST(InterruptedWrites, AStartRemovesOurTemporariesFromOurFoldersAndNothingElse) {
  TempDir dir;
  ScopedEnv data_home("XDG_DATA_HOME", (dir / "data").string());
  const std::filesystem::path recovery = gui::app_data_folder("Recovery");
  const std::filesystem::path session =
      gui::app_data_folder("Sessions") / "20260102T030405Z-0a1b2c3d";
  const std::filesystem::path other_session =
      gui::app_data_folder("Sessions") / "20260103T030405Z-99999999";
  const std::filesystem::path collaboration = gui::app_data_folder("Collaboration");
  const std::filesystem::path templates = collaboration / "Templates";
  const std::filesystem::path version = default_updates_root() / "1.2.3";
  // A prefix test: rfind from position 0 returns 0 only if the path starts with the temporary
  // folder. It stops the test before files are written or removed in the user's real data folders.
  ASSERT_EQ(recovery.string().rfind(dir.path().string(), 0), 0u) << recovery;
  ASSERT_EQ(version.string().rfind(dir.path().string(), 0), 0u) << version;
  const std::string id = "0123456789abcdef0123456789abcdef";
  // Each row pairs a file with whether the cleaning must remove it. Several rows miss by one
  // detail: an id of 31 digits instead of 32, ".yml" for ".yaml", or version 1.2.4 inside the
  // folder of 1.2.3.
  const struct {
    std::filesystem::path path;
    bool removed;
  } cases[] = {
      {recovery / ".project-recovery.yaml.ab_3cd9z.tmp", true},
      {recovery / ".project-recovery.json.zz99yy88.tmp", true},
      {recovery / "project-recovery.yaml", false},
      {recovery / "project-recovery-kept-20260102-030405.yaml", false},
      {session / ".events.csv.abcdefgh.tmp", true},
      {session / ".session.json.q1w2e3r4.tmp", true},
      {session / "events.csv", false},
      {other_session / ".otf_performance.json.a_b_c_d_.tmp", true},
      {collaboration / ".accounts.json.0123456789ab.tmp", true},
      {collaboration / "accounts.json", false},
      {collaboration / "collaboration-audit.jsonl", false},
      {templates / ".index.json.a1b2c3d4e5f6.tmp", true},
      {templates / (".tpl-" + id + ".yaml.tmp"), true},
      {templates / ("tpl-" + id + ".yaml"), false},
      {templates / (".tpl-" + id.substr(1) + ".yaml.tmp"), false},
      {templates / (".tpl-" + id + ".yml.tmp"), false},
      {version / "Quorvel-v1.2.3-Setup.exe.part", true},
      {version / "Quorvel-v1.2.3-Setup.exe", false},
      {version / "Quorvel-v1.2.4-Setup.exe.part", false},
      {version / "update-install.log", false},
  };
  // As a start finds them: written before it began.
  const timespec an_hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  std::size_t to_remove = 0;
  for (const auto& c : cases) {
    std::filesystem::create_directories(c.path.parent_path());
    std::ofstream(c.path) << "left";
    // The times are set after the stream has closed, because writing the file would make it new
    // again.
    ASSERT_EQ(::utimensat(AT_FDCWD, c.path.c_str(), an_hour_ago, 0), 0) << c.path;
    to_remove += c.removed ? 1 : 0;
  }
  // The return value is the number of files removed, here 9 of the 20 rows.
  EXPECT_EQ(gui::remove_interrupted_writes(), to_remove);
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(c.path), !c.removed) << c.path;
}

TEST(ApplicationIcon, OurOwnIconLoadsAndAMissingOneIsNull) {
  const QIcon icon = gui::load_application_icon();
  ASSERT_FALSE(icon.isNull());
  // An icon can be non-null without holding a picture that can be drawn, so a pixmap is asked for
  // as well.
  EXPECT_FALSE(icon.pixmap(32, 32).isNull());
  EXPECT_TRUE(gui::load_application_icon(QStringLiteral("/nonexistent/quorvel.png")).isNull());
}

}  // namespace
}  // namespace dlpc900::testing
