#pragma once
// The process entry and the application-wide failure handling.
//
// `run_application` brings the process up in a fixed order (log, failure handlers, the Qt
// application, Qt's own Simplified Chinese texts, the per-user instance lock, the icon, the
// release fix layers, the main window, the event loop) and returns the exit code: 2 when another
// instance holds the lock, 1 when start-up fails, else the event loop's code. `--smoke-test` runs
// the same start-up off screen, without the lock, auto-connect or recovery, and closes the window
// after 250 ms.
//
// No failure crosses the Qt event loop: `QuorvelApplication::notify` hands whatever an event
// handler or slot throws to `report_uncaught_exception`, and the loop goes on. A failure outside
// the loop that nothing catches (std::terminate) is logged at CRITICAL before the process aborts.

#include <QApplication>
#include <QIcon>
#include <QString>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>

class QLockFile;
class QTranslator;

namespace dlpc900::gui {

inline constexpr const char* APPLICATION_LOCK_FILENAME = "quorvel.lock";
// Our own icon, a resource of the GUI library.
inline constexpr const char* APP_ICON_PATH = ":/dlpc900/gui/assets/quorvel.png";

class QuorvelApplication : public QApplication {
  Q_OBJECT

 public:
  QuorvelApplication(int& argc, char** argv);
  // Delivers the event; a failure it raises goes to report_uncaught_exception (and the event
  // counts as not handled).
  bool notify(QObject* receiver, QEvent* event) override;
};

// Logs the failure at CRITICAL "Unhandled application exception" with its trace and, on the GUI
// thread of a running QApplication, shows the critical box "未处理的软件异常" with the failure's
// text and the log file's path. At most one such box is open at a time, and a failure with the
// same text as the last box shown is only logged, so a failure that repeats (a throwing paint
// handler) cannot stack boxes.
void report_uncaught_exception(const std::exception_ptr& failure);

// Qt's own texts (file dialog labels, message box and dialog buttons) in Simplified Chinese, to
// match the interface: loads Qt's "qtbase" translation for zh_CN from `folder` (default: the
// folder of the Qt installation, where Debian's qt6-translations-l10n puts it) and installs it in
// the running application, which owns it. Without the file Qt's texts stay English: one WARNING
// line says so and nothing is returned.
QTranslator* install_qt_translations(const QString& folder = {});

// std::set_terminate: log at CRITICAL, then abort. Installed by run_application.
void install_terminate_handler();

// Takes the per-user single-instance lock without waiting (default: quorvel.lock in the product
// folder, whose folder is created); nothing when another process holds it. A lock file that cannot
// be made or written (a full disk, a refused folder) is no other instance: OSError with the errno
// the system gives for writing a file there (ENOSPC for a full disk), or 0 when it names none.
std::unique_ptr<QLockFile> acquire_application_lock(
    const std::optional<std::filesystem::path>& path = std::nullopt);

// Removes what writes interrupted by a crash or a kill left in the program's own folders, named as
// only our writers name them: the temporaries of the recovery checkpoint, of every session's
// checkpoint folder and of the collaboration store (a template copy's included), and partial update
// downloads. Returns how many files went. run_application calls it once the single-instance lock
// is held and before anything writes there; never in the smoke test, which takes no lock and may
// run beside an instance that is writing.
std::size_t remove_interrupted_writes();

// The application icon from `path` (default APP_ICON_PATH); a null icon when it cannot be read.
QIcon load_application_icon(const QString& path = QString::fromLatin1(APP_ICON_PATH));

// Makes ready, in the background, the heap pages that opening a large project takes beyond what
// the shown window holds, and keeps them for the next project the window reads (File > Open, a
// shared template, a recovery), which lends them to malloc: on our machines a fresh page costs far
// more to fault in than the work done in it, and the first open of the largest project the
// sequence allows paid about half a second for them. The pool's helpers only allocate their share
// and the faulting runs on a low-priority thread of its own that stops after the step in hand
// when the project is read or the program ends, so neither jobs nor the exit wait for it. First
// it fixes malloc's limits (support::limit_kept_heap), which the prepared blocks need as well.
// Returns at once; the future is ready when the pages are in. run_application calls it after the
// window's first paint.
std::shared_future<void> prepare_heap_for_projects();

int run_application(int argc, char** argv);

}  // namespace dlpc900::gui
