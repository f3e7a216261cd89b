// The prompt seam: default answers, the real handler off screen, and the scripted test double.
#include "dlpc900/gui/prompts.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QDialog>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest/QTest>

#include "dlpc900/virtual_board.hpp"
#include "gui_test_support.hpp"

namespace dlpc900::testing {
namespace {

using gui::PromptKind;

// The rows pin the precedence: an offered default wins, then Ok, then the button Escape would
// press. Yes|No without a default gives No, while the same pair with Yes as default gives Yes.
TEST(Prompts, DefaultAnswersTakeTheDefaultButtonElseOkElseTheEscapeButton) {
  struct Case {
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton default_button;
    QMessageBox::StandardButton expected;
  };
  const Case cases[] = {
      {QMessageBox::Ok, QMessageBox::NoButton, QMessageBox::Ok},
      {QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton, QMessageBox::No},
      {QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes, QMessageBox::Yes},
      {QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save,
       QMessageBox::Save},
      {QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::NoButton,
       QMessageBox::Cancel},
      // A default that is not offered does not count.
      {QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Yes, QMessageBox::Ok},
  };
  for (const Case& c : cases) {
    gui::PromptRequest request;
    request.kind = PromptKind::QUESTION;
    request.buttons = c.buttons;
    request.default_button = c.default_button;
    // The streamed button mask identifies the failing row, since the loop has no other label.
    EXPECT_EQ(gui::default_answer(request).button, c.expected) << int(c.buttons);
  }
  // These kinds return a path, a text or a dialog result instead of a button, so their default
  // must look like a cancelled prompt: no paths, an unset text rather than an empty one, and
  // Rejected.
  for (PromptKind kind : {PromptKind::OPEN_FILE, PromptKind::SAVE_FILE, PromptKind::DIRECTORY,
                          PromptKind::TEXT, PromptKind::ITEM, PromptKind::DIALOG}) {
    gui::PromptRequest request;
    request.kind = kind;
    const gui::PromptAnswer answer = gui::default_answer(request);
    EXPECT_TRUE(answer.paths.isEmpty());
    EXPECT_FALSE(answer.text.has_value());
    EXPECT_EQ(answer.result, QDialog::Rejected);
  }
}

TEST(Prompts, OffScreenTheRealSeamLogsThePromptAndAnswersAtOnce) {
  // The real handler instead of the tests' failing one.
  auto previous = gui::set_prompt_handler(nullptr);
  // The capture has to exist before the first prompt, because the log lines checked below are
  // written while the prompts are being answered.
  ScopedLogCapture logs;
  QDialog dialog;
  dialog.setWindowTitle(QStringLiteral("我的对话框"));

  // Yes is the telling default here: with none given, Yes|No would answer No, so this result shows
  // that the caller's default reaches the handler.
  EXPECT_EQ(gui::question(nullptr, QStringLiteral("确认"), QStringLiteral("继续吗？"),
                          QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes),
            QMessageBox::Yes);
  // The blank line and the carriage return in this text feed the escaping check on the log below.
  EXPECT_EQ(gui::critical(nullptr, QStringLiteral("失败"), QStringLiteral("原因\n\n日志：\r/x")),
            QMessageBox::Ok);
  EXPECT_FALSE(gui::get_save_file_name(nullptr, QStringLiteral("保存"), {}, {}).chosen());
  EXPECT_FALSE(gui::get_text(nullptr, QStringLiteral("名称"), QStringLiteral("新名称")));
  EXPECT_EQ(gui::exec_dialog(dialog), QDialog::Rejected);
  EXPECT_FALSE(dialog.isVisible());
  // The swapped handler is process-wide state, so it is put back for later tests. The checks above
  // are EXPECTs, which do not return early and skip this line.
  gui::set_prompt_handler(previous);

  EXPECT_TRUE(
      logs->contains("Prompt answered off screen with its default: question \"确认\": "
                     "继续吗？"));
  EXPECT_TRUE(
      logs->contains("Prompt answered off screen with its default: dialog \"我的对话框\": "));
  // A box text's breaks stay inside its one log line.
  EXPECT_TRUE(logs->contains(
      "Prompt answered off screen with its default: critical \"失败\": 原因\\n\\n日志：\\x0d/x"));
  for (const auto& record : logs->records())
    if (record.logger == "dlpc900.gui.prompts") {
      EXPECT_EQ(record.level, support::LogLevel::WARNING);
    }
}

TEST(Prompts, ScriptedAnswersComeInOrderAndEveryPromptIsRecorded) {
  QDialog dialog;
  dialog.setWindowTitle(QStringLiteral("名称"));
  // The dialog owns the field as its parent and outlives the inner scope, so the field can still
  // be read after the script has gone.
  auto* field = new QLineEdit(&dialog);
  (new QVBoxLayout(&dialog))->addWidget(field);
  {
    // The script lives in its own block because its end is when leftover steps are reported.
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::QUESTION, QStringLiteral("确认"), QMessageBox::No)
        .choose(PromptKind::OPEN_FILE, QStringLiteral("导入"), QStringLiteral("/tmp/w.csv"),
                QStringLiteral("CSV (*.csv)"))
        .enter(PromptKind::TEXT, QStringLiteral("重命名"), QStringLiteral("新的"))
        .run_dialog(QStringLiteral("名称"), [](QDialog& live) {
          // The keys go to the dialog passed to exec_dialog, and the value returned here becomes
          // that call's result.
          QTest::keyClicks(live.findChild<QLineEdit*>(), QStringLiteral("abc"));
          return int(QDialog::Accepted);
        });

    EXPECT_EQ(gui::question(nullptr, QStringLiteral("确认"), QStringLiteral("真的？")),
              QMessageBox::No);
    // CSV is the second filter offered, so getting it back shows the scripted filter is returned
    // rather than the first in the list.
    const gui::FileChoice file = gui::get_open_file_name(
        nullptr, QStringLiteral("导入"), {}, QStringLiteral("AWF (*.awf);;CSV (*.csv)"));
    EXPECT_EQ(file.path, QStringLiteral("/tmp/w.csv"));
    EXPECT_EQ(file.filter, QStringLiteral("CSV (*.csv)"));
    EXPECT_EQ(gui::get_text(nullptr, QStringLiteral("重命名"), QStringLiteral("新名称：")),
              QStringLiteral("新的"));
    EXPECT_EQ(gui::exec_dialog(dialog), QDialog::Accepted);

    // A fatal check, because the indexing below would run past the end of a shorter list.
    ASSERT_EQ(prompts.records().size(), 4u);
    // A record holds the text the prompt asked with, not the scripted answer, and its index
    // follows the order of the calls.
    EXPECT_EQ(prompts.records()[0].text, QStringLiteral("真的？"));
    EXPECT_EQ(prompts.records()[2].text, QStringLiteral("新名称："));
    EXPECT_EQ(prompts.records()[3].kind, PromptKind::DIALOG);
  }
  EXPECT_EQ(field->text(), QStringLiteral("abc"));
}

// The script is built and destroyed inside this function, so a failure reported at its destruction
// also falls within the statement the test below watches.
void unscripted_prompt() {
  ScriptedPrompts prompts;
  gui::warning(nullptr, QStringLiteral("意外"), QStringLiteral("没有脚本"));
}

void unused_step() {
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::WARNING, QStringLiteral("甲"));
}

TEST(Prompts, AnUnscriptedPromptOrAnUnusedStepFailsTheTest) {
  // The macro passes only if the statement raises exactly one non-fatal failure containing this
  // text, so a second complaint from the same script would fail the test too.
  EXPECT_NONFATAL_FAILURE(unscripted_prompt(), "unscripted prompt: warning \"意外\": 没有脚本");
  EXPECT_NONFATAL_FAILURE(unused_step(), "scripted prompt never came: warning \"甲\"");
}

}  // namespace
}  // namespace dlpc900::testing
