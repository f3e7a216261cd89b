// Text ROIs (dialog, params, names, creating and editing on the page) and the three scan
// generator dialogs with their hand-offs, driven through the prompt seam on a real page.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>

#include "dlpc900/gui/editor/scan_dialogs.hpp"
#include "dlpc900/gui/editor/text_roi_dialog.hpp"
#include "editor_test_support.hpp"

namespace dlpc900::testing {
namespace {

using gui::GridScanDialog;
using gui::ParallelLineArrayDialog;
using gui::PathScanDialog;
using gui::PromptKind;
using gui::TextROIDialog;

// ---- Text ROIs ----

TEST(TextRoiNames, DefaultNameCollapsesBlanksAndCutsAt24Characters) {
  struct Case {
    std::string text, name;
  };
  // Runs of blanks, tabs and line breaks become one space and the ends are trimmed. The limit
  // counts characters: 30 are cut to 24 plus an ellipsis, while exactly 24 stay as they are, with
  // no ellipsis.
  const Case cases[] = {
      {"  Cell\t001 \n A ", "文字：Cell 001 A"},
      {"光刺激区域 A", "文字：光刺激区域 A"},
      {std::string(30, 'x'), "文字：" + std::string(24, 'x') + "…"},
      {std::string(24, 'y'), "文字：" + std::string(24, 'y')},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PatternEditor::_default_text_roi_name(c.text), c.name) << c.text;
}

TEST_F(GuiTest, TextRoiParamsArePlacedCentredOrRefusedOutsideTheFrame) {
  pm::TextROISettings s;
  s.font_family = pm::default_text_font_family();
  // Both the Windows and the old Mac line ending have to become a single "\n", as the stored text
  // shows below.
  s.text = "A\r\nB\rC";
  const support::Map centred = PatternEditor::_build_text_roi_params(s);
  const auto w = centred.at("w").as_int(), h = centred.at("h").as_int();
  // With centring on, the position follows from the size of the rendered mask, by integer
  // division; a mask 101 pixels wide would start at (1920 - 101) / 2 = 909.
  EXPECT_EQ(centred.at("x").as_int(), (1920 - w) / 2);
  EXPECT_EQ(centred.at("y").as_int(), (1080 - h) / 2);
  EXPECT_EQ(centred.at("text").as_text(), "A\nB\nC");
  EXPECT_EQ(centred.at("source_kind").as_text(), "text");
  s.center_on_create = false;
  // From x = 1800 only 120 pixels are left before the right edge, less than four wide letters
  // need. Centring has to be off, or the given x would not count.
  s.x = 1800;
  s.text = "WWWW";
  try {
    PatternEditor::_build_text_roi_params(s);
    ADD_FAILURE() << "a mask past the right edge was accepted";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "文字 ROI 超出 1920×1080 DMD 工作区；请减小字号或调整 X/Y 坐标");
  }
  // A rectangle carries no text parameters, so no settings can be read back from it and the call
  // has to throw.
  const ROI plain("rect", Map{{"x", 1}, {"y", 1}, {"w", 5}, {"h", 5}});
  EXPECT_THROW(PatternEditor::_text_roi_settings_from_roi(plain), ValueError);
}

TEST_F(GuiTest, TextDialogShowsErrorsWhileTypingAndRefusesThemOnOk) {
  // No settings and false open the dialog for a new text, which the title and the button label
  // confirm.
  TextROIDialog dialog(std::nullopt, false);
  dialog.show();
  EXPECT_EQ(dialog.windowTitle(), "添加文字 ROI");
  EXPECT_EQ(dialog.ok_btn->text(), "添加文字");
  EXPECT_FALSE(dialog.x_spin->isEnabled());  // centring is ticked
  EXPECT_TRUE(dialog.findChild<QFormLayout*>()->labelForField(dialog.center_check)->isVisible());
  dialog.text_edit->setPlainText("光刺激区域 A\nCell 001");
  // The mask is rendered as the text changes, without OK being pressed.
  ASSERT_TRUE(dialog.last_mask());
  EXPECT_TRUE(dialog.info_label->text().startsWith("文字蒙版 "));
  flush();
  save_screenshot(dialog, "text_roi_dialog");
  // Unticking the box gives the coordinates back to the user, so the field for X becomes editable.
  dialog.center_check->setChecked(false);
  EXPECT_TRUE(dialog.x_spin->isEnabled());

  // Text made only of blanks counts as empty. The mask from the earlier valid text has to go as
  // well, or OK could hand out an outdated one.
  dialog.text_edit->setPlainText("  ");
  EXPECT_FALSE(dialog.last_mask());
  EXPECT_EQ(dialog.info_label->text(), "文字内容不能为空");
  ScriptedPrompts prompts;
  prompts.expect(PromptKind::WARNING, "无法生成文字 ROI", [](const gui::PromptRequest& r) {
    EXPECT_EQ(r.text, "文字内容不能为空");
    return gui::PromptAnswer{};
  });
  QTest::mouseClick(dialog.ok_btn, Qt::LeftButton);
  // Rejected is also the result of a dialog that has not finished, so the visibility check below
  // is what shows that it stayed open.
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_TRUE(dialog.isVisible());
}

TEST_F(GuiTest, TextRoiIsCreatedEditedByDoubleClickAndUndoneInOneStep) {
  EditorFixture f;
  PatternEditor& e = f.editor;
  {
    // The script is set up before the click, because the click opens the dialog and returns only
    // after it has been answered. The block ends the script before the next dialog gets its own.
    ScriptedPrompts prompts;
    prompts.run_dialog("添加文字 ROI", [](QDialog& d) {
      auto& dialog = dynamic_cast<TextROIDialog&>(d);
      dialog.text_edit->setPlainText("Cell 1\r\nA");
      return int(QDialog::Accepted);
    });
    QTest::mouseClick(e.text_roi_btn, Qt::LeftButton);
  }
  pm::Pattern& p = f.pattern();
  ASSERT_EQ(p.rois.size(), 1u);
  ROIPtr roi = p.rois[0];
  EXPECT_EQ(roi->name, "文字：Cell 1 A");
  EXPECT_EQ(roi->param_map().at("text").as_text(), "Cell 1\nA");
  EXPECT_EQ(f.canvas().current_tool(), "select");
  // These two are not fields of the text dialog; setting them here shows below that an edit
  // carries them over.
  roi->gray_value = 90;
  roi->notes = "keep";
  // Kept as a copy from before the edit, to compare with what undo restores.
  const support::Value old_params = roi->params;

  {
    ScriptedPrompts prompts;
    prompts.run_dialog("编辑文字 ROI", [](QDialog& d) {
      auto& dialog = dynamic_cast<TextROIDialog&>(d);
      // An edited text keeps its place: the centring row is gone, its label too.
      EXPECT_TRUE(dialog.center_check->isHidden());
      EXPECT_TRUE(dialog.findChild<QFormLayout*>()->labelForField(dialog.center_check)->isHidden());
      EXPECT_EQ(dialog.text_edit->toPlainText(), "Cell 1\nA");
      dialog.text_edit->setPlainText("Cell 2");
      return int(QDialog::Accepted);
    });
    // Emits the list's own signal, which takes the same route as a real double click without
    // depending on the item's place on the screen.
    emit e.roi_list->itemDoubleClicked(e.roi_list->item(0));
  }
  ASSERT_EQ(p.rois.size(), 1u);
  // The old name was the default made from the old text, so it follows the new text.
  EXPECT_EQ(p.rois[0]->name, "文字：Cell 2");
  EXPECT_EQ(p.rois[0]->gray_value, 90);
  EXPECT_EQ(p.rois[0]->notes, "keep");
  EXPECT_EQ(p.rois[0]->param_map().at("text").as_text(), "Cell 2");
  // One undo has to bring back both the name and the parameters, so the edit must not record them
  // as two steps.
  ASSERT_TRUE(f.canvas().undo());
  ASSERT_EQ(p.rois.size(), 1u);
  EXPECT_EQ(p.rois[0]->name, "文字：Cell 1 A");
  EXPECT_EQ(p.rois[0]->params, old_params);

  // A name of the operator's own survives an edit; the text tool edits the current text ROI.
  p.rois[0]->name = "Label";
  // The name was changed behind the list's back, so the list is rebuilt before its row is
  // selected.
  e._refresh_roi_list();
  e.roi_list->setCurrentRow(0);
  {
    ScriptedPrompts prompts;
    prompts.run_dialog("编辑文字 ROI", [](QDialog& d) {
      dynamic_cast<TextROIDialog&>(d).text_edit->setPlainText("Other");
      return int(QDialog::Accepted);
    });
    // With a text ROI selected, the button opens the edit dialog and adds no second ROI.
    QTest::mouseClick(e.text_roi_btn, Qt::LeftButton);
  }
  EXPECT_EQ(p.rois[0]->name, "Label");
  EXPECT_EQ(p.rois.size(), 1u);
}

// A text longer than the box holds comes back whole when only its size is edited, and the box
// says that it shows part of it; a box that shows the whole text says nothing.
TEST_F(GuiTest, ATextLongerThanTheBoxSurvivesAnEditOfItsSize) {
  EditorFixture f;
  pm::TextROISettings s;
  s.font_family = pm::default_text_font_family();
  // A small size, so that the mask of all 25 lines still fits into the 1080 rows of the frame.
  s.font_size_px = 12;
  s.center_on_create = true;
  QStringList lines;
  for (int i = 1; i <= 25; ++i) lines << QStringLiteral("L%1").arg(i);
  s.text = lines.join(QLatin1Char('\n')).toStdString();
  f.add({std::make_shared<ROI>("mask", PatternEditor::_build_text_roi_params(s))});
  pm::Pattern& p = f.pattern();
  ASSERT_EQ(p.rois.size(), 1u);
  {
    ScriptedPrompts prompts;
    prompts.run_dialog("编辑文字 ROI", [](QDialog& d) {
      auto& dialog = dynamic_cast<TextROIDialog&>(d);
      EXPECT_EQ(dialog.text_edit->blockCount(), 20);
      EXPECT_FALSE(dialog.text_note->isHidden());
      EXPECT_TRUE(dialog.text_note->text().startsWith("原文字共 25 行，文字框只能显示最后 20 行"));
      // Only the size is touched. As the text box was not edited, the dialog has to return the
      // original text and not what the box shows.
      dialog.size_spin->setValue(14);
      dialog.show();
      save_screenshot(dialog, "text_roi_dialog_editing");
      return int(QDialog::Accepted);
    });
    emit f.editor.roi_list->itemDoubleClicked(f.editor.roi_list->item(0));
  }
  EXPECT_EQ(p.rois[0]->param_map().at("font_size_px").as_int(), 14);
  // All 25 lines are still there, compared with the string the ROI was made from.
  EXPECT_EQ(p.rois[0]->param_map().at("text").as_text(), s.text);

  // Exactly 20 lines is the limit: everything fits, so the note stays hidden and the text comes
  // back unchanged.
  s.text = lines.mid(0, 20).join(QLatin1Char('\n')).toStdString();
  TextROIDialog twenty_lines(s, true);
  EXPECT_TRUE(twenty_lines.text_note->isHidden());
  EXPECT_EQ(twenty_lines.settings().text, s.text);
}

// ---- Scan dialogs ----

TEST_F(GuiTest, ParallelLineSummaryUsesSegmentGeometryOnly) {
  ParallelLineArrayDialog dialog;
  EXPECT_EQ(dialog.summary_label->text(),
            "将生成 20 条独立线段 ROI；阵列总跨度约 490 px；输出范围 (152, 294, 1768, 786)。");
  EXPECT_TRUE(dialog.ok_btn->isEnabled());
  const auto rois = dialog.generated_rois();
  ASSERT_EQ(rois.size(), 20u);
  EXPECT_EQ(rois.front().name, "Line 001");
  // 20 lines have 19 gaps, and 19 * 500 = 9500 pixels is far more than the frame holds in either
  // direction, so the summary turns into a warning and OK is blocked.
  dialog.spacing_spin->setValue(500.0);
  EXPECT_TRUE(dialog.summary_label->text().startsWith("⚠ "));
  EXPECT_FALSE(dialog.ok_btn->isEnabled());
  save_screenshot(dialog, "parallel_line_dialog");
}

TEST_F(GuiTest, GridSummaryCountsPositionsAndRefusesOversizedGrids) {
  GridScanDialog dialog;
  EXPECT_EQ(dialog.summary_label->text(),
            "将生成 12 个位置；DMD 输出范围约为 (100, 100) → (1050, 650)。");
  const auto rois = dialog.generated_rois();
  ASSERT_EQ(rois.size(), 12u);
  // The scan runs back and forth: the first row takes indexes 0 to 3, and the second starts at
  // index 4 with column 4 and runs back to column 1.
  const char* row_two[] = {"Grid R02C04", "Grid R02C03", "Grid R02C02", "Grid R02C01"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rois[std::size_t(4 + i)].name, row_two[i]);
  save_screenshot(dialog, "grid_scan_dialog");

  struct Case {
    int x, columns, rows, w, h, gap;
    bool ok;
  };
  // Each limit is tested on both sides. Two columns of 960 end exactly at 1920 and fit, and moving
  // the origin by one pixel breaks that. The 21 x 20 grid is only 210 pixels wide, so its count
  // alone is what refuses it.
  const Case cases[] = {
      {0, 20, 20, 10, 10, 0, true},   // 400 positions
      {0, 21, 20, 10, 10, 0, false},  // 420: the count is refused first
      {0, 2, 1, 960, 10, 0, true},    // right edge exactly on 1920
      {1, 2, 1, 960, 10, 0, false},   // one pixel more
  };
  for (const Case& c : cases) {
    dialog.origin_x_spin->setValue(c.x);
    dialog.columns_spin->setValue(c.columns);
    dialog.rows_spin->setValue(c.rows);
    dialog.width_spin->setValue(c.w);
    dialog.height_spin->setValue(c.h);
    dialog.gap_x_spin->setValue(c.gap);
    dialog.gap_y_spin->setValue(c.gap);
    // Read after the last field is set, since the values in between mix two cases and may be valid
    // or not.
    EXPECT_EQ(dialog.ok_btn->isEnabled(), c.ok) << dialog.summary_label->text().toStdString();
  }
}

TEST_F(GuiTest, ParallelLinesOnThePageAreOneStepAndGenerationErrorsAddNothing) {
  EditorFixture f;
  PatternEditor& e = f.editor;
  // Starts from the line tool, so that the check for "select" below shows a real change.
  e._on_tool_clicked("line");
  {
    ScriptedPrompts prompts;
    prompts.run_dialog("生成均匀平行线阵列", [](QDialog& d) {
      auto& dialog = dynamic_cast<ParallelLineArrayDialog&>(d);
      EXPECT_EQ(dialog.width_spin->value(), 15);
      dialog.count_spin->setValue(5);
      return int(QDialog::Accepted);
    });
    QTest::mouseClick(e.parallel_lines_btn, Qt::LeftButton);
  }
  EXPECT_EQ(f.pattern().rois.size(), 5u);
  // Five ROIs make one undo step, so a single undo removes the whole array.
  EXPECT_EQ(f.canvas().command_stack().undo_count(), 1);
  // The last line added becomes the current row, index 4 of 5.
  EXPECT_EQ(e.roi_list->currentRow(), 4);
  EXPECT_EQ(f.canvas().current_tool(), "select");
  {
    ScriptedPrompts prompts;
    prompts.run_dialog("生成均匀平行线阵列", [](QDialog& d) {
      auto& dialog = dynamic_cast<ParallelLineArrayDialog&>(d);
      // OK stays enabled here because the error comes up only when the ROIs are built, after the
      // dialog has been accepted. The page then has to warn and leave the pattern alone.
      dialog.length_spin->setValue(1.0);
      EXPECT_TRUE(dialog.ok_btn->isEnabled());  // the summary cannot see coincident ends
      return int(QDialog::Accepted);
    });
    prompts.answer(PromptKind::WARNING, "均匀线阵列参数无效");
    // The first array switched the page to "select", so the line tool is chosen again.
    e._on_tool_clicked("line");
    QTest::mouseClick(e.parallel_lines_btn, Qt::LeftButton);
  }
  EXPECT_EQ(f.pattern().rois.size(), 5u);
}

TEST_F(GuiTest, GridScanIntoSeparatePatternsEmitsNewIndexesInOrder) {
  EditorFixture f;
  PatternEditor& e = f.editor;
  // Two clicks leave three patterns, 0 to 2, so the twelve grid positions have to become 3 to 14
  // and not start at 1.
  QTest::mouseClick(e.new_pattern_btn, Qt::LeftButton);
  QTest::mouseClick(e.new_pattern_btn, Qt::LeftButton);
  // Connected after the two clicks, so the signals they send are not part of the recorded order.
  EditorSignals s(e);
  QList<int> created;
  // The lambda refers to local variables; tying it to the context object ends the connection when
  // s is destroyed.
  QObject::connect(&e, &PatternEditor::grid_scan_patterns_created, &s.context,
                   [&](const QList<int>& indexes) {
                     s.order.push_back("grid_scan_patterns_created");
                     created = indexes;
                   });
  ScriptedPrompts prompts;
  prompts.run_dialog("生成 Grid Scan", [](QDialog&) { return int(QDialog::Accepted); });
  QTest::mouseClick(e.grid_scan_btn, Qt::LeftButton);
  QList<int> expected;
  for (int i = 3; i <= 14; ++i) expected << i;
  EXPECT_EQ(created, expected);
  // Listeners hear of the new indexes only after patterns_changed, when the patterns they point to
  // are already announced.
  EXPECT_EQ(s.order, (std::vector<std::string>{"content_changed", "patterns_changed",
                                               "grid_scan_patterns_created", "content_changed"}));
  // Index 7 is 3 older patterns plus grid position 4, the first of the row that runs backwards.
  EXPECT_EQ(e.get_pattern_names()[7], "Grid R02C04");
  // The first new pattern becomes the active one, which the second half of the test relies on.
  EXPECT_EQ(e.canvas->get_active_pattern(), e.get_patterns()[3]);
  EXPECT_EQ(e.get_patterns()[3]->rois.size(), 1u);

  // "single_pattern" adds every rectangle to the active pattern as one step.
  prompts.run_dialog("生成 Grid Scan", [](QDialog& d) {
    auto& dialog = dynamic_cast<GridScanDialog&>(d);
    dialog.mode_combo->setCurrentIndex(1);
    return int(QDialog::Accepted);
  });
  QTest::mouseClick(e.grid_scan_btn, Qt::LeftButton);
  EXPECT_EQ(e.get_pattern_names().size(), 15);
  // The active pattern had one rectangle from the first run and gets twelve more. The number of
  // patterns stays at 15.
  EXPECT_EQ(f.pattern().rois.size(), 13u);
  EXPECT_EQ(f.canvas().command_stack().undo_count(), 1);
}

TEST_F(GuiTest, PathScanNeedsOnePathAndMakesOnePatternPerSpot) {
  EditorFixture f;
  PatternEditor& e = f.editor;
  f.add({stroke({{100, 500}, {200, 500}}, 5, "line", "track"), circle(900, 500, 20)});
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::INFORMATION, "请选择一条路径");
  e.canvas->set_selected_indices({0, 1}, 0);
  e._refresh_roi_list();
  // A disabled button ignores the click, so it is enabled by hand to reach the handler's own check
  // that exactly one path is selected.
  e.path_scan_btn->setEnabled(true);
  QTest::mouseClick(e.path_scan_btn, Qt::LeftButton);

  e.canvas->set_selected_indices({0}, 0);
  e._refresh_roi_list();
  QList<int> created;
  QObject::connect(&e, &PatternEditor::path_scan_patterns_created,
                   [&](const QList<int>& indexes) { created = indexes; });
  prompts.run_dialog("沿路径生成扫描序列", [](QDialog& d) {
    auto& dialog = dynamic_cast<PathScanDialog&>(d);
    // The path is 100 pixels long, so a spacing of 30 gives spots at x = 100, 130, 160 and 190,
    // and the end point 200 is added as the fifth.
    dialog.spacing_spin->setValue(30.0);
    EXPECT_EQ(dialog.summary_label->text(),
              "将生成 5 个独立图案；路径从 (100, 500) 到 (200, 500)。");
    save_screenshot(dialog, "path_scan_dialog");
    return int(QDialog::Accepted);
  });
  QTest::mouseClick(e.path_scan_btn, Qt::LeftButton);
  EXPECT_EQ(created, (QList<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(e.get_pattern_names()[1], "Path 001");
  // The last pattern holds the end point itself, although it is only 10 pixels from the spot
  // before it.
  EXPECT_EQ(e.get_patterns()[5]->rois[0]->param_map().at("cx").as_int(), 200);
}

TEST_F(GuiTest, ScanNamesLongerThanAnRoiTakesBlockOkAndAreNeverAdded) {
  // Each generator's names are the prefix plus a fixed tail: " 001" (4 characters) or
  // " R01C01" (7). A prefix one character too long must block OK; one shorter must work.
  enum class Kind { LINES, GRID_SINGLE, GRID_SEPARATE, PATH };
  struct Case {
    const char* label;
    Kind kind;
    int prefix;
    bool fits;
  };
  // The limit is 128 characters: 124 + 4 and 121 + 7 just reach it, and one more character in the
  // prefix goes over.
  const Case cases[] = {
      {"lines", Kind::LINES, 125, false},
      {"lines", Kind::LINES, 124, true},
      {"grid, one pattern", Kind::GRID_SINGLE, 122, false},
      {"grid, one pattern", Kind::GRID_SINGLE, 121, true},
      {"grid, separate", Kind::GRID_SEPARATE, 122, false},
      {"grid, separate", Kind::GRID_SEPARATE, 121, true},
      {"path", Kind::PATH, 125, false},
      {"path", Kind::PATH, 124, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + ", prefix " + std::to_string(c.prefix));
    EditorFixture f;
    PatternEditor& e = f.editor;
    // The line is there for the path scan, which needs a selected path. It stays in the first
    // pattern in every case, so the counts below start at 1.
    f.add({stroke({{100, 500}, {200, 500}}, 5, "line", "track")});
    click_row(e.roi_list, 0);
    // Adding the line may have recorded steps of its own, so a refusal is measured against this
    // number and not against zero.
    const int steps = f.canvas().command_stack().undo_count();
    // This character takes three bytes in UTF-8, so a limit on bytes would refuse even the
    // prefixes that fit.
    const QString prefix(c.prefix, QChar(u'格'));  // characters are counted, not bytes

    const char* title = c.kind == Kind::LINES  ? "生成均匀平行线阵列"
                        : c.kind == Kind::PATH ? "沿路径生成扫描序列"
                                               : "生成 Grid Scan";
    ScriptedPrompts prompts;
    prompts.run_dialog(title, [&](QDialog& d) {
      // The prefix, the summary and the OK button belong to the common base class, so one script
      // serves all three dialogs.
      auto& dialog = dynamic_cast<gui::ScanDialogBase&>(d);
      if (auto* lines = dynamic_cast<ParallelLineArrayDialog*>(&d)) lines->count_spin->setValue(3);
      if (auto* grid = dynamic_cast<GridScanDialog*>(&d))
        grid->mode_combo->setCurrentIndex(c.kind == Kind::GRID_SINGLE ? 1 : 0);
      dialog.prefix_edit->setText(prefix);
      EXPECT_EQ(dialog.ok_btn->isEnabled(), c.fits);
      if (!c.fits) {
        EXPECT_EQ(dialog.summary_label->text(), "⚠ ROI 名称不能超过 128 个字符");
        if (c.kind == Kind::LINES) save_screenshot(d, "parallel_line_dialog_name_too_long");
      }
      // Accepted either way: were OK pressed past the summary, the add must still refuse.
      return int(QDialog::Accepted);
    });
    if (!c.fits) {
      const char* refusal = c.kind == Kind::LINES  ? "均匀线阵列参数无效"
                            : c.kind == Kind::PATH ? "路径扫描参数无效"
                                                   : "Grid Scan 参数无效";
      // The warning is expected only where the name is too long. It carries the same message as
      // the summary, so both places apply the same rule.
      prompts.expect(PromptKind::WARNING, refusal, [](const gui::PromptRequest& r) {
        EXPECT_EQ(r.text, "ROI 名称不能超过 128 个字符");
        return gui::PromptAnswer{};
      });
    }
    QPushButton* button = c.kind == Kind::LINES  ? e.parallel_lines_btn
                          : c.kind == Kind::PATH ? e.path_scan_btn
                                                 : e.grid_scan_btn;
    QTest::mouseClick(button, Qt::LeftButton);

    // Three lines as set in the script, three spots along the 100 pixel path at the dialog's
    // default spacing, and the default grid of twelve.
    const std::size_t made = c.kind == Kind::LINES ? 3 : c.kind == Kind::PATH ? 3 : 12;
    const bool into_pattern = c.kind == Kind::LINES || c.kind == Kind::GRID_SINGLE;
    // Only the separate grid and the path scan add patterns, one for each position; the other
    // kinds add their ROIs to the first pattern, next to the line.
    const std::size_t patterns = c.fits && !into_pattern ? 1 + made : 1;
    // An assertion that stops the test, because the code below reads the last pattern and would
    // make no sense with a wrong count.
    ASSERT_EQ(e.get_patterns().size(), patterns);
    const pm::Pattern& first = *e.get_patterns()[0];
    EXPECT_EQ(first.rois.size(), c.fits && into_pattern ? 1 + made : 1);
    if (!c.fits) {
      // A refused scan leaves no undo step behind, not even an empty one.
      EXPECT_EQ(f.canvas().command_stack().undo_count(), steps);
      continue;
    }
    const pm::ROI& last = into_pattern ? *first.rois.back() : *e.get_patterns().back()->rois[0];
    // A prefix that just fits gives a name of exactly 128, which shows that it was neither cut nor
    // changed. It is counted as a QString because size() of the std::string would count bytes.
    EXPECT_EQ(QString::fromStdString(last.name).size(), 128);
  }
}

}  // namespace
}  // namespace dlpc900::testing
