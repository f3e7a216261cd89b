/*
 * Sends every prompt of the program's helpers here through one replaceable handler. The helpers
 * pack their arguments into a PromptRequest, ask() passes it to the current handler, and the
 * helper picks its result out of the PromptAnswer. The built-in handler opens the real Qt dialogs,
 * or on an off-screen platform logs the prompt and returns default_answer(). It is created on
 * first use; set_prompt_handler() can swap in another, with a mutex guarding the pointer but not
 * the prompt itself.
 */
#include "dlpc900/gui/prompts.hpp"

#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QInputDialog>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/text.hpp"

namespace dlpc900::gui {

namespace {

const support::Logger& log() { return support::get_logger("dlpc900.gui.prompts"); }

// These two Qt platforms show no windows, so nobody could close a modal dialog and its exec()
// would wait without end.
bool platform_is_off_screen() {
  const QString platform = QGuiApplication::platformName();
  return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

QMessageBox::Icon icon_of(PromptKind kind) {
  switch (kind) {
    case PromptKind::WARNING:
      return QMessageBox::Warning;
    case PromptKind::CRITICAL:
      return QMessageBox::Critical;
    case PromptKind::QUESTION:
      return QMessageBox::Question;
    default:
      return QMessageBox::Information;
  }
}

// Shows the real dialogs; answers at once on an off-screen platform.
class QtPromptHandler final : public PromptHandler {
 public:
  // Runs the dialog that fits the request and blocks until it is closed. A field of the answer is
  // set only if the user confirmed something, so a cancelled chooser or input leaves its paths or
  // text unset.
  PromptAnswer answer(const PromptRequest& request) override {
    if (platform_is_off_screen()) {
      // One record, one line: a box text's breaks would otherwise start lines without a time
      // stamp or level.
      log().warning("Prompt answered off screen with its default: %s \"%s\": %s",
                    prompt_kind_name(request.kind),
                    support::escape_control_chars(request.title.toStdString()),
                    support::escape_control_chars(request.text.toStdString()));
      return default_answer(request);
    }
    PromptAnswer out;
    switch (request.kind) {
      case PromptKind::INFORMATION:
      case PromptKind::WARNING:
      case PromptKind::CRITICAL:
      case PromptKind::QUESTION: {
        QMessageBox box(icon_of(request.kind), request.title, request.text, request.buttons,
                        request.parent);
        // With no default given, the choice is left to QMessageBox.
        if (request.default_button != QMessageBox::NoButton)
          box.setDefaultButton(request.default_button);
        const int pressed = box.exec();
        out.button = static_cast<QMessageBox::StandardButton>(pressed);
        // Closing the box without a usable button falls back to the same answer an off-screen run
        // would give.
        if (out.button == QMessageBox::NoButton) out.button = default_answer(request).button;
        break;
      }
      case PromptKind::ABOUT:
        QMessageBox::about(request.parent, request.title, request.text);
        out.button = QMessageBox::Ok;
        break;
      case PromptKind::OPEN_FILE:
      case PromptKind::SAVE_FILE: {
        // Works both ways: Qt preselects the filter named here and writes back the one in use when
        // the dialog closed.
        QString filter = request.selected_filter;
        const QString path =
            request.kind == PromptKind::OPEN_FILE
                ? QFileDialog::getOpenFileName(request.parent, request.title, request.directory,
                                               request.filter, &filter)
                : QFileDialog::getSaveFileName(request.parent, request.title, request.directory,
                                               request.filter, &filter);
        // Qt reports a cancelled dialog as an empty path. The filter is then dropped too, so a
        // filter in the answer implies a path.
        if (!path.isEmpty()) {
          out.paths = QStringList{path};
          out.filter = filter;
        }
        break;
      }
      case PromptKind::OPEN_FILES: {
        QString filter = request.selected_filter;
        out.paths = QFileDialog::getOpenFileNames(request.parent, request.title, request.directory,
                                                  request.filter, &filter);
        if (!out.paths.isEmpty()) out.filter = filter;
        break;
      }
      case PromptKind::DIRECTORY: {
        const QString path =
            QFileDialog::getExistingDirectory(request.parent, request.title, request.directory);
        if (!path.isEmpty()) out.paths = QStringList{path};
        break;
      }
      case PromptKind::TEXT: {
        bool ok = false;
        const QString text = QInputDialog::getText(request.parent, request.title, request.text,
                                                   request.echo, request.value, &ok);
        // The flag, not the text, tells a cancelled input from an empty one that was confirmed;
        // only the latter sets the optional.
        if (ok) out.text = text;
        break;
      }
      case PromptKind::ITEM: {
        bool ok = false;
        const QString text =
            QInputDialog::getItem(request.parent, request.title, request.text, request.items,
                                  request.current_item, request.editable, &ok);
        if (ok) out.text = text;
        break;
      }
      case PromptKind::DIALOG:
        // A request without a dialog counts as rejected.
        out.result = request.dialog ? request.dialog->exec() : QDialog::Rejected;
        break;
    }
    return out;
  }
};

std::mutex g_handler_mutex;  // guards g_handler
// Null until the first prompt, and again after set_prompt_handler() is given null; the next prompt
// then creates the built-in handler.
std::shared_ptr<PromptHandler> g_handler;

// Returns a shared pointer and releases the lock before the handler runs. A dialog runs its own
// event loop, in which another prompt may be asked; with the non-recursive mutex still held, that
// would deadlock. The copy also keeps a handler alive that is replaced while it is answering.
std::shared_ptr<PromptHandler> current_handler() {
  std::lock_guard lock(g_handler_mutex);
  if (!g_handler) g_handler = std::make_shared<QtPromptHandler>();
  return g_handler;
}

// Fills only the fields a message box reads; the file and input fields keep their defaults.
PromptRequest message(PromptKind kind, QWidget* parent, const QString& title, const QString& text,
                      QMessageBox::StandardButtons buttons,
                      QMessageBox::StandardButton default_button) {
  PromptRequest request;
  request.kind = kind;
  request.parent = parent;
  request.title = title;
  request.text = text;
  request.buttons = buttons;
  request.default_button = default_button;
  return request;
}

// Counterpart of message() for file and directory dialogs. A directory request passes empty
// filters.
PromptRequest chooser(PromptKind kind, QWidget* parent, const QString& title,
                      const QString& directory, const QString& filter,
                      const QString& selected_filter) {
  PromptRequest request;
  request.kind = kind;
  request.parent = parent;
  request.title = title;
  request.directory = directory;
  request.filter = filter;
  request.selected_filter = selected_filter;
  return request;
}

}  // namespace

// Gives the name used in the log line. Without a default label, a compiler with switch warnings
// enabled points out a kind that was forgotten here.
const char* prompt_kind_name(PromptKind kind) {
  switch (kind) {
    case PromptKind::INFORMATION:
      return "information";
    case PromptKind::WARNING:
      return "warning";
    case PromptKind::CRITICAL:
      return "critical";
    case PromptKind::QUESTION:
      return "question";
    case PromptKind::ABOUT:
      return "about";
    case PromptKind::OPEN_FILE:
      return "open_file";
    case PromptKind::OPEN_FILES:
      return "open_files";
    case PromptKind::SAVE_FILE:
      return "save_file";
    case PromptKind::DIRECTORY:
      return "directory";
    case PromptKind::TEXT:
      return "text";
    case PromptKind::ITEM:
      return "item";
    case PromptKind::DIALOG:
      return "dialog";
  }
  return "unknown";
}

// Chooses an answer without showing anything. For a box, the requested default button wins if the
// box really has it, otherwise the first button present from a fixed list. Yes | No with default
// No gives No, and so does Yes | No without a default, since Yes is not in the list.
PromptAnswer default_answer(const PromptRequest& request) {
  PromptAnswer out;
  switch (request.kind) {
    case PromptKind::INFORMATION:
    case PromptKind::WARNING:
    case PromptKind::CRITICAL:
    case PromptKind::QUESTION: {
      if (request.default_button != QMessageBox::NoButton &&
          request.buttons.testFlag(request.default_button)) {
        out.button = request.default_button;
        // Leaves the whole switch, whereas the break inside the loop below ends only the loop.
        break;
      }
      for (const auto button : {QMessageBox::Ok, QMessageBox::Cancel, QMessageBox::No,
                                QMessageBox::Close, QMessageBox::Abort, QMessageBox::Ignore}) {
        if (request.buttons.testFlag(button)) {
          out.button = button;
          break;
        }
      }
      break;
    }
    case PromptKind::ABOUT:
      out.button = QMessageBox::Ok;
      break;
    // Files, directories, inputs and dialogs get an untouched answer, which the helpers report as
    // cancelled for paths and texts.
    default:
      break;
  }
  return out;
}

// Hands back the handler that was in place so that the caller can restore it later. The result is
// null if none had been set or created yet, and passing that null back brings the built-in handler
// in again.
std::shared_ptr<PromptHandler> set_prompt_handler(std::shared_ptr<PromptHandler> handler) {
  std::lock_guard lock(g_handler_mutex);
  std::shared_ptr<PromptHandler> previous = std::move(g_handler);
  g_handler = std::move(handler);
  return previous;
}

// The temporary shared pointer lives until answer() has returned, so the handler cannot be
// destroyed in the middle of a prompt.
PromptAnswer ask(const PromptRequest& request) { return current_handler()->answer(request); }

// This and the three functions below differ only in the kind, which selects the icon and the name
// in the log. Each returns the button that answered the box.
QMessageBox::StandardButton information(QWidget* parent, const QString& title, const QString& text,
                                        QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton default_button) {
  return ask(message(PromptKind::INFORMATION, parent, title, text, buttons, default_button)).button;
}

QMessageBox::StandardButton warning(QWidget* parent, const QString& title, const QString& text,
                                    QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton default_button) {
  return ask(message(PromptKind::WARNING, parent, title, text, buttons, default_button)).button;
}

QMessageBox::StandardButton critical(QWidget* parent, const QString& title, const QString& text,
                                     QMessageBox::StandardButtons buttons,
                                     QMessageBox::StandardButton default_button) {
  return ask(message(PromptKind::CRITICAL, parent, title, text, buttons, default_button)).button;
}

QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                     QMessageBox::StandardButtons buttons,
                                     QMessageBox::StandardButton default_button) {
  return ask(message(PromptKind::QUESTION, parent, title, text, buttons, default_button)).button;
}

void about(QWidget* parent, const QString& title, const QString& text) {
  ask(message(PromptKind::ABOUT, parent, title, text, QMessageBox::Ok, QMessageBox::Ok));
}

// Cancelling gives an empty choice; otherwise the first path is taken together with the filter
// that was in use.
FileChoice get_open_file_name(QWidget* parent, const QString& title, const QString& directory,
                              const QString& filter, const QString& selected_filter) {
  const PromptAnswer answer =
      ask(chooser(PromptKind::OPEN_FILE, parent, title, directory, filter, selected_filter));
  if (answer.paths.isEmpty()) return {};
  return {answer.paths.front(), answer.filter};
}

FilesChoice get_open_file_names(QWidget* parent, const QString& title, const QString& directory,
                                const QString& filter, const QString& selected_filter) {
  const PromptAnswer answer =
      ask(chooser(PromptKind::OPEN_FILES, parent, title, directory, filter, selected_filter));
  if (answer.paths.isEmpty()) return {};
  return {answer.paths, answer.filter};
}

FileChoice get_save_file_name(QWidget* parent, const QString& title, const QString& directory,
                              const QString& filter, const QString& selected_filter) {
  const PromptAnswer answer =
      ask(chooser(PromptKind::SAVE_FILE, parent, title, directory, filter, selected_filter));
  if (answer.paths.isEmpty()) return {};
  return {answer.paths.front(), answer.filter};
}

// Saves under a completed name: the user picks a path, complete() turns it into the one really
// written, and an existing file of that name is confirmed separately. The file dialog could only
// ask about the name as typed, so if "run" becomes "run.csv", an existing "run.csv" has not been
// asked about yet.
FileChoice get_save_file_name(QWidget* parent, const QString& title, const QString& directory,
                              const QString& filter, const QString& what,
                              const std::function<QString(const QString&)>& complete) {
  FileChoice choice = get_save_file_name(parent, title, directory, filter);
  if (!choice.chosen()) return choice;
  const QString written = complete(choice.path);
  // Unchanged name: the file dialog has already dealt with an existing file, and asking again
  // would be a repeat.
  if (written == choice.path) return choice;
  std::error_code ignored;
  // A link counts as there, dangling or not: writing replaces the link itself.
  if (std::filesystem::exists(std::filesystem::symlink_status(written.toStdString(), ignored)) &&
      question(parent, QStringLiteral("替换已有文件"),
               QStringLiteral("%1以 .%2 扩展名保存，而“%3”已存在。\n要替换它吗？")
                   .arg(what, QFileInfo(written).suffix(), written),
               QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
    return {};
  choice.path = written;
  return choice;
}

// The suffix must bring its own dot: "run" with ".csv" gives "run.csv". Any extension counts as
// present, so "run.v2" stays as it is.
QString with_default_suffix(const QString& path, const QString& suffix) {
  return QFileInfo(path).suffix().isEmpty() ? path + suffix : path;
}

QString get_existing_directory(QWidget* parent, const QString& title, const QString& directory) {
  const PromptAnswer answer = ask(chooser(PromptKind::DIRECTORY, parent, title, directory, {}, {}));
  return answer.paths.isEmpty() ? QString() : answer.paths.front();
}

// Rethrows the stored exception to sort it by type and find a readable reason. The pointer must
// not be null, so callers pass std::current_exception() from inside a catch block.
void warn_write_failed(QWidget* parent, const QString& title, const QString& path,
                       const std::exception_ptr& error) {
  QString reason;
  try {
    std::rethrow_exception(error);
  } catch (const OSError& e) {
    // A positive code is translated by strerror(), whose text is in the local encoding; without
    // one, the exception's own message is taken as UTF-8.
    reason = e.error_code() > 0 ? QString::fromLocal8Bit(std::strerror(e.error_code()))
                                : QString::fromUtf8(e.what());
  } catch (const std::system_error& e) {
    reason = QString::fromLocal8Bit(e.code().message().c_str());
  } catch (const std::exception& e) {
    reason = QString::fromUtf8(e.what());
  } catch (...) {
    reason = QStringLiteral("unknown error");
  }
  // Both values go in with a single arg() call, so a "%2" inside the path is not replaced by the
  // reason.
  warning(parent, title, QStringLiteral("无法写入“%1”：\n%2").arg(path, reason));
}

// An unset result means cancelled, an empty string means confirmed without text; callers have to
// keep the two apart.
std::optional<QString> get_text(QWidget* parent, const QString& title, const QString& label,
                                const QString& text, QLineEdit::EchoMode echo) {
  PromptRequest request;
  request.kind = PromptKind::TEXT;
  request.parent = parent;
  request.title = title;
  request.text = label;
  request.value = text;
  request.echo = echo;
  return ask(request).text;
}

// Unset when cancelled. With editable true, the result may be text that is not among the items.
std::optional<QString> get_item(QWidget* parent, const QString& title, const QString& label,
                                const QStringList& items, int current, bool editable) {
  PromptRequest request;
  request.kind = PromptKind::ITEM;
  request.parent = parent;
  request.title = title;
  request.text = label;
  request.items = items;
  request.current_item = current;
  request.editable = editable;
  return ask(request).text;
}

// The request holds only a pointer to the dialog, which the caller keeps and must not destroy
// before this returns. Running it through ask() lets an installed handler answer in its place, and
// off screen it is never opened.
int exec_dialog(QDialog& dialog) {
  PromptRequest request;
  request.kind = PromptKind::DIALOG;
  request.parent = dialog.parentWidget();
  request.title = dialog.windowTitle();
  request.dialog = &dialog;
  return ask(request).result;
}

}  // namespace dlpc900::gui
