#pragma once
// The one way the application asks the operator anything: message boxes, questions, the about
// box, file and folder choosers, text and item input, and running our own modal dialogs.
//
// Why one seam: a modal box opened anywhere would block a test or the off-screen smoke test
// forever. Every call below builds a `PromptRequest` and hands it to the installed
// `PromptHandler`:
// - the default handler shows the real Qt dialog; on an off-screen platform ("offscreen",
//   "minimal"), where nobody can answer, it logs the prompt at WARNING on one line (breaks
//   escaped as "\n") and returns `default_answer(request)` at once (the default button, a
//   cancelled chooser, a rejected dialog);
// - tests install a scripted handler (ScriptedPrompts in tests/dlpc900/gui/gui_test_support.hpp)
//   that answers from a script, records (kind, title, text) of every prompt and fails the test on
//   an unscripted one.
//
// How a page plugs in: call these functions instead of QMessageBox, QFileDialog, QInputDialog or
// QDialog::exec, with the page's own titles and texts. Our own dialogs are built by the caller
// and run with `exec_dialog(dialog)`; a test script then gets the live dialog, can fill it through
// QTest and returns the result code. GUI thread only.

#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace dlpc900::gui {

enum class PromptKind {
  INFORMATION,
  WARNING,
  CRITICAL,
  QUESTION,
  ABOUT,
  OPEN_FILE,
  OPEN_FILES,
  SAVE_FILE,
  DIRECTORY,
  TEXT,
  ITEM,
  DIALOG,
};

// "information", "warning", ... "dialog".
const char* prompt_kind_name(PromptKind kind);

struct PromptRequest {
  PromptKind kind = PromptKind::INFORMATION;
  QWidget* parent = nullptr;
  QString title;
  // Message text; the label of a text or item input; empty for choosers.
  QString text;
  // Message boxes and questions.
  QMessageBox::StandardButtons buttons = QMessageBox::Ok;
  QMessageBox::StandardButton default_button = QMessageBox::NoButton;
  // Choosers: the start folder or suggested path, the filters (";;"-separated) and the one shown
  // first.
  QString directory;
  QString filter;
  QString selected_filter;
  // Text input: the initial text. Item input: the choices, the index shown first, free text.
  QString value;
  QStringList items;
  int current_item = 0;
  bool editable = false;
  QLineEdit::EchoMode echo = QLineEdit::Normal;
  // DIALOG: the caller's dialog, alive for the whole call.
  QDialog* dialog = nullptr;
};

struct PromptAnswer {
  // Message boxes and questions: the button pressed.
  QMessageBox::StandardButton button = QMessageBox::NoButton;
  // Choosers: the chosen paths (empty: cancelled) and the filter the choice was made with.
  QStringList paths;
  QString filter;
  // Text and item input: the entered text, or nothing when cancelled.
  std::optional<QString> text;
  // DIALOG: the dialog's result code.
  int result = QDialog::Rejected;
};

// What a prompt gives when nobody answers it: the default button when it is among the buttons,
// else Ok, else the first of Cancel, No, Close, Abort, Ignore that is offered; a cancelled
// chooser or input; a rejected dialog.
PromptAnswer default_answer(const PromptRequest& request);

class PromptHandler {
 public:
  virtual ~PromptHandler() = default;
  virtual PromptAnswer answer(const PromptRequest& request) = 0;
};

// Installs `handler` (nullptr: the default handler again) and returns the one it replaces.
std::shared_ptr<PromptHandler> set_prompt_handler(std::shared_ptr<PromptHandler> handler);

// Hands the request to the installed handler.
PromptAnswer ask(const PromptRequest& request);

// ---- Message boxes ----
QMessageBox::StandardButton information(
    QWidget* parent, const QString& title, const QString& text,
    QMessageBox::StandardButtons buttons = QMessageBox::Ok,
    QMessageBox::StandardButton default_button = QMessageBox::NoButton);
QMessageBox::StandardButton warning(
    QWidget* parent, const QString& title, const QString& text,
    QMessageBox::StandardButtons buttons = QMessageBox::Ok,
    QMessageBox::StandardButton default_button = QMessageBox::NoButton);
QMessageBox::StandardButton critical(
    QWidget* parent, const QString& title, const QString& text,
    QMessageBox::StandardButtons buttons = QMessageBox::Ok,
    QMessageBox::StandardButton default_button = QMessageBox::NoButton);
QMessageBox::StandardButton question(
    QWidget* parent, const QString& title, const QString& text,
    QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No,
    QMessageBox::StandardButton default_button = QMessageBox::NoButton);
void about(QWidget* parent, const QString& title, const QString& text);

// ---- Choosers ----
struct FileChoice {
  QString path;    // empty: cancelled
  QString filter;  // the filter the file was chosen with
  bool chosen() const { return !path.isEmpty(); }
};
struct FilesChoice {
  QStringList paths;  // empty: cancelled
  QString filter;
};
FileChoice get_open_file_name(QWidget* parent, const QString& title, const QString& directory,
                              const QString& filter, const QString& selected_filter = {});
FilesChoice get_open_file_names(QWidget* parent, const QString& title, const QString& directory,
                                const QString& filter, const QString& selected_filter = {});
FileChoice get_save_file_name(QWidget* parent, const QString& title, const QString& directory,
                              const QString& filter, const QString& selected_filter = {});
// The save dialog of a writer that completes the chosen name before writing (adds an extension):
// `complete` turns the name the dialog returns into the name written, and `what` names the saved
// thing in the question ("诊断包"). The dialog asked about replacing only the name it returned, so
// when the completed name differs and something of that name exists, the operator is asked here
// before it is replaced (default No); No is a cancelled choice. The choice holds the completed
// name.
FileChoice get_save_file_name(QWidget* parent, const QString& title, const QString& directory,
                              const QString& filter, const QString& what,
                              const std::function<QString(const QString&)>& complete);
// A chosen name without any extension gets `suffix` (".yaml"); one with any extension keeps it.
QString with_default_suffix(const QString& path, const QString& suffix);
// The chosen folder; empty when cancelled.
QString get_existing_directory(QWidget* parent, const QString& title, const QString& directory);

// The warning box of a file that could not be written: it names the file and the system's reason
// for the failure (the error's own text where it carries no system error).
void warn_write_failed(QWidget* parent, const QString& title, const QString& path,
                       const std::exception_ptr& error);

// ---- Input ----
std::optional<QString> get_text(QWidget* parent, const QString& title, const QString& label,
                                const QString& text = {},
                                QLineEdit::EchoMode echo = QLineEdit::Normal);
std::optional<QString> get_item(QWidget* parent, const QString& title, const QString& label,
                                const QStringList& items, int current = 0, bool editable = false);

// ---- Our own dialogs ----
// Runs `dialog` modally (QDialog::exec) and returns its result code.
int exec_dialog(QDialog& dialog);

}  // namespace dlpc900::gui
