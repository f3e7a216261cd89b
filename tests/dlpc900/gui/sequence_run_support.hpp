#pragma once
// Runs a small On-The-Fly sequence through the window's own sequence page, for tests whose
// subject needs a sequence that runs (or has run and left its images resident) on the board.

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QtTest/QTest>

#include "device_window.hpp"
#include "dlpc900/gui/editor/canvas_test_support.hpp"
#include "dlpc900/gui/pages.hpp"

namespace dlpc900::testing {

// Two patterns and two rows on the pages, as an operator would have drawn them.
inline void fill_two_frame_sequence(gui::MainWindow& window) {
  window.editor->replace_patterns(
      {std::make_shared<pm::Pattern>("A", std::vector<pm::ROIPtr>{rect(100, 100, 300, 200)}),
       std::make_shared<pm::Pattern>("B", std::vector<pm::ROIPtr>{circle(960, 540, 120)})});
  window.sequence->set_pattern_names(window.editor->get_pattern_names());
  window.sequence->set_entries(
      {PatternLUTEntry({.pattern_index = 0, .exposure_us = 20000}),
       PatternLUTEntry({.pattern_index = 1, .exposure_us = 30000, .dark_time_us = 1000})});
  window.sequence->set_repeat(true);
  window._set_dmd_controls_enabled(window._dmd_ready);
}

// Clicks the sequence page's run button, confirms the run and waits for its job; the sequence
// then runs on the board.
inline void click_run_sequence(gui::MainWindow& window) {
  ScriptedPrompts prompts;
  prompts.answer(gui::PromptKind::QUESTION, QStringLiteral("确认编译并运行 OTF 序列"),
                 QMessageBox::Yes);
  prompts.answer(gui::PromptKind::INFORMATION, QStringLiteral("OTF 多帧序列运行成功"));
  QTest::mouseClick(window.sequence->run_btn, Qt::LeftButton);
  while (window._otf_future) {
    try {
      (void)window._otf_future->exception(kHangTimeoutS);
    } catch (...) {
    }
    QApplication::processEvents();
  }
}

}  // namespace dlpc900::testing
