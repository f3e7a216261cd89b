#include "dlpc900/gui/app.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <QEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QLockFile>
#include <QThread>
#include <QTimer>
#include <QTranslator>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dlpc900/collaboration.hpp"
#include "dlpc900/diagnostics.hpp"
#include "dlpc900/domain/session.hpp"
#include "dlpc900/errors.hpp"
#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/gui/theme.hpp"
#include "dlpc900/gui/wheel_guards.hpp"
#include "dlpc900/patches/registry.hpp"
#include "dlpc900/release.hpp"
#include "dlpc900/support/atomic_write.hpp"
#include "dlpc900/support/file_io.hpp"
#include "dlpc900/support/heap_prefault.hpp"
#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/worker_pool.hpp"
#include "dlpc900/update_controller.hpp"

// Resources of a static library are registered by name, outside any namespace.
static void init_gui_assets() { Q_INIT_RESOURCE(gui_assets); }

namespace dlpc900::gui {

namespace {

const support::Logger& log() { return support::get_logger("dlpc900.gui.app"); }

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Why a small new file cannot be written in `folder` now, as the lock file could not be: the errno
// of making and writing an unnamed one there (which leaves nothing behind), or 0 when that works or
// the file system makes no unnamed files.
int write_error_in(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? 0 : errno;
  // About what the lock file holds: a process id, a program and a host name.
  const char probe[256] = {};
  std::size_t written = 0;
  int error = 0;
  while (written < sizeof probe && error == 0) {
    const ssize_t n = ::write(fd, probe + written, sizeof probe - written);
    if (n > 0)
      written += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EINTR)
      error = errno;
  }
  ::close(fd);
  return error;
}

// The start-up refusal's text for a lock file that could not be written.
QString lock_failure_text(const std::filesystem::path& file, const OSError& error) {
  const QString where = QString::fromStdString(file.string());
  if (error.error_code() == ENOSPC || error.error_code() == EDQUOT)
    return QStringLiteral(
               "磁盘空间已满，无法写入防止重复启动的锁文件：\n%1\n\n"
               "请先释放该磁盘上的空间，再重新启动软件。")
        .arg(where);
  return QStringLiteral(
             "无法写入防止重复启动的锁文件：\n%1\n\n%2\n\n"
             "请检查该文件夹的权限和磁盘状态，再重新启动软件。")
      .arg(where, QString::fromStdString(error.what()));
}

// Heap that opening the largest project the sequence allows (400 rows over 400 distinct patterns
// of 50 ROIs, about 12 MB of YAML) takes beyond what the shown window holds: the parsed document,
// read in pieces by the pool's threads and the GUI thread alike, and on the GUI thread the text,
// the plan and the pages' content, less what the open frees and reuses on the way. Measured with
// the first open: smaller shares left much of the faulting to it, larger ones gained nothing and
// only raised the peak.
constexpr std::size_t kMiB = std::size_t(1) << 20;
constexpr std::size_t kParsedDocumentBytes = 48 * kMiB;
constexpr std::size_t kGuiThreadBytes = 32 * kMiB;

// Calls `then` once, after the first paint of the widget it filters.
class AfterFirstPaint : public QObject {
 public:
  AfterFirstPaint(QWidget* widget, std::function<void()> then)
      : QObject(widget), then_(std::move(then)) {
    widget->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && watched == parent()) {
      watched->removeEventFilter(this);
      // After the paint itself, not in the middle of it.
      QTimer::singleShot(0, parent(), std::move(then_));
      deleteLater();
    }
    return false;
  }

 private:
  std::function<void()> then_;
};

// The crash box in view (GUI thread only) and the text of the last one shown.
bool g_crash_box_open = false;
QString g_last_crash_text;

}  // namespace

QuorvelApplication::QuorvelApplication(int& argc, char** argv) : QApplication(argc, argv) {
  install_font_substitutions();
  install_app_style();
}

bool QuorvelApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    report_uncaught_exception(std::current_exception());
    return false;
  }
}

void report_uncaught_exception(const std::exception_ptr& failure) {
  log().log_failure(support::LogLevel::CRITICAL, failure, "Unhandled application exception");
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!app || QThread::currentThread() != app->thread()) return;
  const QString text = QString::fromStdString(failure_text(failure)) +
                       QStringLiteral("\n\n详细信息已写入：\n") +
                       QString::fromStdString(active_log_path().string());
  if (g_crash_box_open || text == g_last_crash_text) return;
  g_crash_box_open = true;
  g_last_crash_text = text;
  critical(nullptr, QStringLiteral("未处理的软件异常"), text);
  g_crash_box_open = false;
}

QTranslator* install_qt_translations(const QString& folder) {
  auto* app = QCoreApplication::instance();
  if (!app) return nullptr;
  const QString where =
      folder.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : folder;
  auto translator = std::make_unique<QTranslator>(app);
  if (!translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
                        QStringLiteral("_"), where)) {
    log().warning(
        "Qt's Simplified Chinese translations were not found in %s; Qt's own dialogs "
        "and buttons stay in English",
        where.toStdString());
    return nullptr;
  }
  QCoreApplication::installTranslator(translator.get());
  return translator.release();
}

void install_terminate_handler() {
  std::set_terminate([] {
    log().log_failure(support::LogLevel::CRITICAL, std::current_exception(),
                      "Unhandled application exception");
    support::flush_log_sinks();
    std::abort();
  });
}

std::unique_ptr<QLockFile> acquire_application_lock(
    const std::optional<std::filesystem::path>& path) {
  const std::filesystem::path file =
      path ? *path : get_product_directory() / APPLICATION_LOCK_FILENAME;
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error)
    throw OSError("Could not create " + file.parent_path().string() + ": " + error.message(),
                  error.value());
  auto lock = std::make_unique<QLockFile>(QString::fromStdString(file.string()));
  if (lock->tryLock(0)) return lock;
  if (lock->error() == QLockFile::LockFailedError) return nullptr;
  // Qt tells only that the file could not be made or written; the system tells why.
  const int cause = write_error_in(file.parent_path());
  if (cause != 0) support::raise_os_error(cause, file);
  throw OSError("Could not write the lock file " + support::repr_text(file.string()), 0);
}

std::size_t remove_interrupted_writes() {
  return support::remove_interrupted_temporaries(app_data_folder("Recovery")) +
         domain::remove_interrupted_checkpoint_writes(app_data_folder("Sessions")) +
         CollaborationStore(app_data_folder("Collaboration")).remove_interrupted_writes() +
         remove_interrupted_downloads(default_updates_root());
}

QIcon load_application_icon(const QString& path) {
  init_gui_assets();
  QIcon icon(path);
  // QIcon defers loading; a file that cannot be read has no sizes.
  if (icon.availableSizes().isEmpty()) return QIcon();
  return icon;
}

std::shared_future<void> prepare_heap_for_projects() {
  support::limit_kept_heap();
  support::WorkerPool& pool = support::WorkerPool::shared();
  const std::size_t document_share =
      kParsedDocumentBytes / static_cast<std::size_t>(pool.workers());
  auto preparation = std::make_unique<support::HeapPreparation>(
      pool, kGuiThreadBytes + document_share, document_share);
  std::shared_future<void> done = preparation->done();
  support::offer_heap_preparation(std::move(preparation));
  return done;
}

int run_application(int argc, char** argv) {
  bool smoke_test = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--smoke-test") == 0) smoke_test = true;
  if (smoke_test && !std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);

  std::filesystem::path log_path;
  try {
    log_path = configure_logging();
  } catch (...) {
    report_uncaught_exception(std::current_exception());
    return 1;
  }
  log().info("Application starting: version=%s runtime=%s os=%s log=%s", release::APP_VERSION.get(),
             runtime_version(), platform_description(), log_path.string());
  install_terminate_handler();

  std::unique_ptr<QuorvelApplication> app;
  std::unique_ptr<QLockFile> lock;
  try {
    app = std::make_unique<QuorvelApplication>(argc, argv);
    install_qt_translations();

    if (!smoke_test) {
      try {
        lock = acquire_application_lock();
      } catch (const OSError& error) {
        const std::filesystem::path file = get_product_directory() / APPLICATION_LOCK_FILENAME;
        log().error("Startup refused because the per-user lock file could not be written: %s",
                    std::string(error.what()));
        warning(nullptr, QStringLiteral("Quorvel 无法启动"), lock_failure_text(file, error));
        return 1;
      }
      if (!lock) {
        log().warning(
            "Startup refused because another application instance owns the per-user lock");
        warning(nullptr, QStringLiteral("Quorvel 已在运行"),
                QStringLiteral("检测到另一个 Quorvel 进程正在运行。\n\n"
                               "为避免两个进程争用 DLPC900 的 USB/HID 控制接口，本次启动已取消。\n"
                               "请切换到已打开的软件窗口；若窗口已关闭，请等待几秒后重试。\n\n"
                               "如果仍无法连接，也请关闭 TI 官方 GUI 后再试。"));
        return 2;
      }
      // Ours alone now: what a crash or a kill of an earlier run left half-written goes.
      remove_interrupted_writes();
    }

    const QIcon icon = load_application_icon();
    if (icon.isNull())
      log().warning("Application icon could not be loaded: %s", std::string(APP_ICON_PATH));
    else
      QApplication::setWindowIcon(icon);

    const std::vector<std::string> applied = patches::apply_all();
    std::string labels;
    std::string quoted;
    for (const std::string& label : applied) {
      labels += (labels.empty() ? "" : ", ") + label;
      quoted += (quoted.empty() ? "'" : ", '") + label + "'";
    }
    if (!applied.empty()) log().info("Vendor patch layers applied: %s", labels);
    if (smoke_test && applied.size() != patches::_PATCH_LAYERS.size())
      throw RuntimeError("Frozen package is missing one or more required vendor patch layers: [" +
                         quoted + "]");
    install_global_filter();

    auto* window = new MainWindow(
        MainWindowOptions{.auto_connect = !smoke_test, .enable_project_recovery = !smoke_test});
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();

    if (smoke_test) {
      QTimer::singleShot(250, window, &QWidget::close);
      const int code = QApplication::exec();
      log().info("Frozen GUI smoke test passed: code=%d", code);
      return code;
    }
    QTimer::singleShot(0, window, [window] { window->_offer_project_recovery(); });
    new AfterFirstPaint(window, [] { prepare_heap_for_projects(); });
    window->start_update_check();
    const int code = QApplication::exec();
    // A preparation no project has taken yet stops after the step in hand.
    support::offer_heap_preparation(nullptr);
    log().info("Application exited: code=%d", code);
    return code;
  } catch (...) {
    report_uncaught_exception(std::current_exception());
    return 1;
  }
}

}  // namespace dlpc900::gui
