#pragma once
// What GUI tests share: scripted prompts, PNG screenshots, a virtual DLPC900 with every command
// family for the window's board seam, and a fixture that gives each test fresh settings and data.
//
// How a GUI test plugs in: put the file under tests/dlpc900/gui/ (it joins the one test_gui
// executable, whose main runs a real offscreen QuorvelApplication with HOME, XDG folders and
// LOCALAPPDATA private to the process), derive the test from GuiTest, drive real widgets with
// QTest, script every prompt the code under test opens with ScriptedPrompts (an unscripted prompt
// fails the test), and save a PNG of each page with save_screenshot.
//
//   TEST_F(GuiTest, SomethingOnTheWindow) {
//     WindowBoard board;                        // the test's own virtual DLPC900
//     auto window = make_window({.client_factory = board.factory()});
//     ScriptedPrompts prompts;
//     prompts.answer(gui::PromptKind::WARNING, "权限不足", QMessageBox::Ok);
//     QTest::mouseClick(window->sequence->run_btn, Qt::LeftButton);
//     save_screenshot(*window, "window_after_run");
//   }

#include <gtest/gtest.h>

#include <QDir>
#include <QMessageBox>
#include <QPixmap>
#include <QSettings>
#include <QStandardPaths>
#include <QWidget>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dlpc900/collaboration.hpp"
#include "dlpc900/gui/collaboration_tab.hpp"
#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/hardware/device_tasks.hpp"
#include "dlpc900/hid/virtual_display_commands.hpp"
#include "dlpc900/hid/virtual_dlpc900.hpp"
#include "dlpc900/hid/virtual_dlpc900_upload.hpp"
#include "dlpc900/hid/virtual_flash_commands.hpp"
#include "dlpc900/hid/virtual_sequence_player.hpp"
#include "dlpc900/hid/virtual_sequencer_status.hpp"
#include "dlpc900/hid/virtual_task_support.hpp"
#include "dlpc900/session_user.hpp"
#include "dlpc900/transport.hpp"
#include "hang_timeout.hpp"

namespace dlpc900::testing {

// ---- Prompts ----

// One prompt as the code under test asked it.
struct PromptRecord {
  gui::PromptKind kind;
  QString title;
  QString text;
};

// Answers the prompts of one test from a script, in order, and records every prompt. A prompt
// that does not match the next step (kind, and title unless the step's title is empty), or comes
// when the script is used up, fails the test and gets the default answer. Installed for its
// lifetime; steps left unused at the end fail the test too.
class ScriptedPrompts {
 public:
  using Answerer = std::function<gui::PromptAnswer(const gui::PromptRequest&)>;

  ScriptedPrompts() : handler_(std::make_shared<Handler>()) {
    previous_ = gui::set_prompt_handler(handler_);
  }
  ~ScriptedPrompts() {
    gui::set_prompt_handler(previous_);
    for (const auto& step : handler_->steps)
      ADD_FAILURE() << "scripted prompt never came: " << gui::prompt_kind_name(step.kind) << " \""
                    << step.title.toStdString() << "\"";
  }
  ScriptedPrompts(const ScriptedPrompts&) = delete;
  ScriptedPrompts& operator=(const ScriptedPrompts&) = delete;

  // The general form: the answer is computed from the request.
  ScriptedPrompts& expect(gui::PromptKind kind, const QString& title, Answerer answerer) {
    handler_->steps.push_back({kind, title, std::move(answerer)});
    return *this;
  }
  // A message box or question answered with `button`.
  ScriptedPrompts& answer(gui::PromptKind kind, const QString& title,
                          QMessageBox::StandardButton button = QMessageBox::Ok) {
    return expect(kind, title, [button](const gui::PromptRequest&) {
      gui::PromptAnswer out;
      out.button = button;
      return out;
    });
  }
  // A chooser answered with `path` (empty: cancelled) chosen with `filter`.
  ScriptedPrompts& choose(gui::PromptKind kind, const QString& title, const QString& path,
                          const QString& filter = {}) {
    return expect(kind, title, [path, filter](const gui::PromptRequest&) {
      gui::PromptAnswer out;
      if (!path.isEmpty()) out.paths = QStringList{path};
      out.filter = filter;
      return out;
    });
  }
  // A text or item input answered with `text` (nothing: cancelled).
  ScriptedPrompts& enter(gui::PromptKind kind, const QString& title, std::optional<QString> text) {
    return expect(kind, title, [text](const gui::PromptRequest&) {
      gui::PromptAnswer out;
      out.text = text;
      return out;
    });
  }
  // Our own dialog: `run` gets the live dialog (fill it with QTest) and returns its result code.
  ScriptedPrompts& run_dialog(const QString& title, std::function<int(QDialog&)> run) {
    return expect(gui::PromptKind::DIALOG, title, [run](const gui::PromptRequest& request) {
      gui::PromptAnswer out;
      out.result = run(*request.dialog);
      return out;
    });
  }

  const std::vector<PromptRecord>& records() const { return handler_->records; }

 private:
  struct Step {
    gui::PromptKind kind;
    QString title;
    Answerer answerer;
  };
  struct Handler : gui::PromptHandler {
    gui::PromptAnswer answer(const gui::PromptRequest& request) override {
      records.push_back({request.kind, request.title, request.text});
      if (steps.empty() || steps.front().kind != request.kind ||
          (!steps.front().title.isEmpty() && steps.front().title != request.title)) {
        ADD_FAILURE() << "unscripted prompt: " << gui::prompt_kind_name(request.kind) << " \""
                      << request.title.toStdString() << "\": " << request.text.toStdString();
        return gui::default_answer(request);
      }
      Step step = std::move(steps.front());
      steps.pop_front();
      return step.answerer(request);
    }
    std::deque<Step> steps;
    std::vector<PromptRecord> records;
  };

  std::shared_ptr<Handler> handler_;
  std::shared_ptr<gui::PromptHandler> previous_;
};

// ---- Screenshots ----

// Saves a PNG of `widget` as <build>/screenshots/<name>.png and returns its path. Pending layout
// and paint events are processed first.
std::filesystem::path save_screenshot(QWidget& widget, const std::string& name);

// ---- The board seam ----

// A virtual DLPC900 of the test's own, with every command family installed (display, status,
// image slots, LUT, flash, the sequence player and power), whose simulated time and task clock
// move only when the test moves them.
struct WindowBoard {
  // A new client on this board, not connected.
  std::shared_ptr<DLPC900> make_client(double read_timeout_s = kHangTimeoutS) {
    return std::make_shared<DLPC900>(
        DLPC900::Options{.hid = board, .read_timeout_s = read_timeout_s});
  }
  // What the window's constructor takes as its client factory.
  hardware::ClientFactory factory(double read_timeout_s = kHangTimeoutS) {
    return [this, read_timeout_s] { return make_client(read_timeout_s); };
  }

  std::shared_ptr<hid::VirtualDlpc900> board = hid::VirtualDlpc900::create();
  std::shared_ptr<hid::VirtualDisplayCommands> display =
      hid::VirtualDisplayCommands::install(*board);
  std::shared_ptr<hid::VirtualSequencerStatus> status =
      hid::VirtualSequencerStatus::install(*board, display);
  std::shared_ptr<hid::VirtualOTFImageMemory> memory = hid::VirtualOTFImageMemory::install(*board);
  std::shared_ptr<hid::VirtualFlashCommands> flash = hid::VirtualFlashCommands::install(*board);
  std::shared_ptr<hid::VirtualSequencePlayer> player =
      hid::VirtualSequencePlayer::install(*board, display, memory);
  // Monotonic seconds of the board's power behaviour (Standby parking).
  double now_s = 1000.0;
  std::shared_ptr<hid::VirtualTaskSupport> power =
      hid::VirtualTaskSupport::install(*board, display, [this] { return now_s; });
};

// ---- Windows ----

// A main window as start-up builds it, without auto-connect unless asked for.
inline std::unique_ptr<gui::MainWindow> make_window(gui::MainWindowOptions options = {
                                                        .auto_connect = false}) {
  return std::make_unique<gui::MainWindow>(std::move(options));
}

// ---- Identities ----

// The folder of the window's collaboration store.
inline std::filesystem::path collaboration_root() {
  return std::filesystem::path(
             QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toStdString()) /
         "Collaboration";
}

// Writes the accounts of the next window's store so that its accounts page starts with the
// current session user's account in `role` active, or, for no role, with nobody active (the
// session account then belongs to another user). A non-administrator session account gets an
// administrator of another user beside it, as the store needs one. Returns the accounts written.
inline std::vector<WorkspaceAccount> use_session_identity(
    std::optional<WorkspaceRole> role, const std::filesystem::path& root = collaboration_root()) {
  std::vector<WorkspaceAccount> accounts;
  if (role) {
    WorkspaceAccount session = bootstrap_windows_account();
    session.role = *role;
    accounts.push_back(session);
  }
  if (role != WorkspaceRole::ADMIN) {
    ScopedSessionUser other("Other Windows User");
    accounts.push_back(bootstrap_windows_account());
  }
  CollaborationStore(root).save_accounts(accounts);
  return accounts;
}

// Each test starts with an empty settings store and empty application-data folders, and runs as
// the session user "Local Administrator", whose administrator account a new store creates.
class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_user_state(); }
  void TearDown() override { reset_user_state(); }

  static void reset_user_state() {
    QSettings(QStringLiteral("Quorvel"), QStringLiteral("Quorvel")).clear();
    QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
  }

  ScopedSessionUser session_user_{"Local Administrator"};
};

}  // namespace dlpc900::testing
