// The sequence table of the shown window with 400 rows, changed while the table is scrolled away
// from the rows the change touches: every row in view must show its own record, the filmstrip
// must highlight the table's current row, and an edit typed into a row must land in that row.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <functional>
#include <string>

#include "device_window.hpp"
#include "dlpc900/gui/editor/scan_dialogs.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/gui/sequence_preview.hpp"
#include "gui_test_support.hpp"

namespace dlpc900::testing::sequence_rows_window_test {
namespace {

using gui::PromptKind;

QStringList design_names(int count, const char* prefix = "设计") {
  QStringList names;
  for (int i = 0; i < count; ++i)
    names << QStringLiteral("%1 %2").arg(QString::fromUtf8(prefix)).arg(i + 1);
  return names;
}

// Small designs: their thumbnails cost little, their names tell the rows apart.
std::vector<pm::PatternPtr> designs(const QStringList& names) {
  std::vector<pm::PatternPtr> patterns;
  for (int i = 0; i < names.size(); ++i)
    patterns.push_back(std::make_shared<pm::Pattern>(
        names[i].toStdString(), std::vector<pm::ROIPtr>{rect(40 * i, 30 * i, 200, 120)}));
  return patterns;
}

// Rows that differ in every column a cell shows; `salt` gives another sequence of the same shape.
std::vector<PatternLUTEntry> varied_rows(int count, int patterns, int salt = 0) {
  static const LEDChannel leds[] = {LEDChannel::BLUE, LEDChannel::GREEN, LEDChannel::RED,
                                    LEDChannel::GREEN | LEDChannel::RED};
  std::vector<PatternLUTEntry> rows;
  for (int i = 0; i < count; ++i) {
    const int k = i + salt;
    rows.emplace_back(PatternLUTEntryFields{
        .pattern_index = k % patterns,
        .exposure_us = 20000 + 10 * k,
        .dark_time_us = 3 * k,
        .bit_depth = 1 + k % 3,
        .led_select = leds[k % 4],
        .trigger_type = k % 5 == 2 ? TriggerType::NO_TRIGGER : TriggerType::INTERNAL,
        .invert_pattern = k % 7 == 1,
        .clear_after_exposure = k % 3 != 0,
        .disable_trigger2 = k % 4 == 3,
    });
  }
  return rows;
}

class SequenceRowsWindowTest : public DeviceWindowTest {
 public:
  // The shown window on its sequence page with `rows` rows over seven designs, row 1 current and
  // the table at its top.
  void reset(int rows) {
    if (!window_) {
      window_ = &open_window();
      window_->resize(1320, 900);
      window_->show();
      window_->tabs->setCurrentWidget(window_->sequence);
    }
    names_ = design_names(7);
    window_->editor->replace_patterns(designs(names_));
    mirror_ = varied_rows(rows, static_cast<int>(names_.size()));
    page().set_entries(mirror_);
    settle();
    page().table->setCurrentCell(0, 0);
    scroll_to(0);
  }

  gui::LUTSequenceEditor& page() { return *window_->sequence; }
  QTableWidget& table() { return *page().table; }

  void settle() {
    for (int i = 0; i < 3; ++i) {
      QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QApplication::processEvents();
    }
  }

  // Drags the table's scroll bar, as far as it goes.
  void scroll_to(int value) {
    QScrollBar* bar = table().verticalScrollBar();
    bar->setValue(std::clamp(value, bar->minimum(), bar->maximum()));
    settle();
  }
  void scroll_to_end() { scroll_to(table().verticalScrollBar()->maximum()); }

  int first_row_in_view() { return table().rowAt(0); }
  int last_row_in_view() {
    const int last = table().rowAt(table().viewport()->height() - 1);
    return last >= 0 ? last : table().rowCount() - 1;
  }

  // Clicks the "#" cell of `row`, scrolling it into view first when it is not.
  void click_number(int row) {
    QTableWidgetItem* item = table().item(row, gui::COL_INDEX);
    table().scrollToItem(item);
    settle();
    QTest::mouseClick(table().viewport(), Qt::LeftButton, {},
                      table().visualItemRect(item).center());
    settle();
    ASSERT_EQ(table().currentRow(), row);
  }

  void click(QPushButton* button) {
    ASSERT_TRUE(button->isEnabled()) << button->text().toStdString();
    QTest::mouseClick(button, Qt::LeftButton);
    settle();
  }

  // Every row in view has cells; every row with cells (in view or made around it) shows its
  // record through its own cells; the records are the mirror; the strip highlights the current
  // row.
  void expect_view_matches(const std::string& where) {
    SCOPED_TRACE(where);
    settle();
    ASSERT_EQ(page().row_count(), static_cast<int>(mirror_.size()));
    ASSERT_EQ(table().rowCount(), static_cast<int>(mirror_.size()));
    const std::vector<PatternLUTEntry> entries = page().get_entries();
    for (size_t i = 0; i < mirror_.size(); ++i)
      ASSERT_EQ(entries[i].fields(), mirror_[i].fields()) << "record of row " << i + 1;
    EXPECT_EQ(page().preview_strip->selected_row(), table().currentRow());
    if (mirror_.empty()) return;
    const int first = first_row_in_view();
    const int last = last_row_in_view();
    for (int r = 0; r < table().rowCount(); ++r) {
      SCOPED_TRACE("row " + std::to_string(r + 1));
      const PatternLUTEntry& want = mirror_[static_cast<size_t>(r)];
      ASSERT_EQ(table().item(r, gui::COL_INDEX)->text(), QString::number(r + 1));
      if (r < first || r > last) {
        if (!table().cellWidget(r, gui::COL_PATTERN)) continue;
      }
      for (int column = gui::COL_PATTERN; column <= gui::COL_TRIGGER2; ++column) {
        ASSERT_NE(table().cellWidget(r, column), nullptr) << "column " << column;
        ASSERT_EQ(table().cellWidget(r, column), page().cell_widget(r, column))
            << "column " << column;
      }
      // The columns sized to their contents hold their spin boxes whole.
      if (r >= first && r <= last) {
        for (int column : {gui::COL_EXPOSURE_US, gui::COL_DARK_US, gui::COL_BIT_DEPTH})
          EXPECT_GE(table().columnWidth(column), table().cellWidget(r, column)->sizeHint().width())
              << "column " << column;
      }
      const auto* pattern = qobject_cast<QComboBox*>(table().cellWidget(r, gui::COL_PATTERN));
      ASSERT_EQ(pattern->count(), names_.size());
      EXPECT_EQ(pattern->currentText(), names_[static_cast<int>(want.pattern_index)]);
      const auto spin = [&](int column) {
        return qobject_cast<QSpinBox*>(table().cellWidget(r, column))->value();
      };
      EXPECT_EQ(spin(gui::COL_EXPOSURE_US), want.exposure_us);
      EXPECT_EQ(spin(gui::COL_DARK_US), want.dark_time_us);
      EXPECT_EQ(spin(gui::COL_BIT_DEPTH), want.bit_depth);
      const auto combo = [&](int column) {
        return qobject_cast<QComboBox*>(table().cellWidget(r, column))->currentIndex();
      };
      EXPECT_EQ(gui::_LED_OPTIONS[static_cast<size_t>(combo(gui::COL_LED))].flags, want.led_select);
      EXPECT_EQ(gui::_TRIGGER_OPTIONS[static_cast<size_t>(combo(gui::COL_TRIGGER))].type,
                want.trigger_type);
      const auto ticked = [&](int column) {
        return qobject_cast<QCheckBox*>(table().cellWidget(r, column))->isChecked();
      };
      EXPECT_EQ(ticked(gui::COL_INVERT), want.invert_pattern);
      EXPECT_EQ(ticked(gui::COL_CLEAR), want.clear_after_exposure);
      EXPECT_EQ(ticked(gui::COL_TRIGGER2), !want.disable_trigger2);
    }
  }

  // Types a dark time into a row in the middle of the view; only that row's record changes.
  void type_dark_time_in_view(int value) {
    const int r = (first_row_in_view() + last_row_in_view()) / 2;
    auto* dark = qobject_cast<QSpinBox*>(table().cellWidget(r, gui::COL_DARK_US));
    ASSERT_NE(dark, nullptr);
    QTest::keyClick(dark, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(dark, QString::number(value));
    QTest::keyClick(dark, Qt::Key_Return);
    mirror_[static_cast<size_t>(r)].dark_time_us = value;
    expect_view_matches("after typing into row " + std::to_string(r + 1));
  }

  // The checks after a step, at the position it left, at the top and at the end of the table.
  void expect_rows_everywhere(const std::string& step, int typed) {
    expect_view_matches(step);
    if (mirror_.empty()) return;
    type_dark_time_in_view(typed);
    scroll_to(0);
    expect_view_matches(step + ", scrolled back to the top");
    type_dark_time_in_view(typed + 1);
    scroll_to_end();
    expect_view_matches(step + ", scrolled to the end");
  }

  // What the page would show after the editor's names become `names`: rows beyond them fall
  // back to the first pattern.
  void rename_in_mirror(const QStringList& names) {
    for (PatternLUTEntry& row : mirror_)
      if (row.pattern_index >= names.size()) row.pattern_index = 0;
    names_ = names;
  }

  int card_count() {
    settle();
    return static_cast<int>(page().preview_strip->findChildren<gui::SequenceFrameCard*>().size());
  }

  // The current row is `row`, whole in the table's view, and its card is highlighted and whole in
  // the strip's view: what a click on that row shows.
  void expect_current_row_shown(int row) {
    settle();
    ASSERT_EQ(table().currentRow(), row);
    const QRect cell = table().visualItemRect(table().item(row, gui::COL_INDEX));
    EXPECT_TRUE(table().viewport()->rect().contains(cell))
        << "row " << row + 1 << " at y " << cell.y() << " in a view "
        << table().viewport()->height() << " px tall showing rows " << first_row_in_view() + 1
        << " to " << last_row_in_view() + 1;
    gui::SequencePreviewStrip& strip = *page().preview_strip;
    EXPECT_EQ(strip.selected_row(), row);
    gui::SequenceFrameCard* card = strip.card(row);
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(card->is_selected());
    QWidget* view = strip.scroll_area()->viewport();
    const QRect shown(card->mapTo(view, QPoint(0, 0)), card->size());
    const auto [first, last] = strip.frames_in_view();
    EXPECT_TRUE(view->rect().contains(shown))
        << "card " << row + 1 << " at x " << shown.x() << " in a view " << view->width()
        << " px wide showing frames " << first + 1 << " to " << last + 1 << " (two either side)";
  }

  // Generates a grid of `columns` x `rows` positions, one pattern each, from the pattern page.
  void grid_scan(int columns, int rows) {
    window_->tabs->setCurrentWidget(window_->editor);
    settle();
    ScriptedPrompts prompts;
    prompts.run_dialog(QStringLiteral("生成 Grid Scan"), [columns, rows](QDialog& d) {
      auto& dialog = dynamic_cast<gui::GridScanDialog&>(d);
      dialog.columns_spin->setValue(columns);
      dialog.rows_spin->setValue(rows);
      for (QSpinBox* spin :
           {dialog.origin_x_spin, dialog.origin_y_spin, dialog.gap_x_spin, dialog.gap_y_spin})
        spin->setValue(4);
      dialog.width_spin->setValue(40);
      dialog.height_spin->setValue(20);
      return int(QDialog::Accepted);
    });
    QTest::mouseClick(window_->editor->grid_scan_btn, Qt::LeftButton);
    settle();
    ASSERT_EQ(window_->tabs->currentWidget(), window_->sequence);
  }

  // Saves the window's project, puts `other` other rows in its place (row 1 current, the table
  // at its top), then opens the saved project again from `from` (the page then shown).
  void reopen_project(QWidget* from, int other) {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("rows.yaml"));
    ASSERT_TRUE(window_->_save_project_to(path));
    page().set_entries(varied_rows(other, 7, 3));
    settle();
    if (other > 0) {
      click_number(0);
      scroll_to(0);
    }
    window_->tabs->setCurrentWidget(from);
    settle();
    window_->_set_project_dirty(true);
    ScriptedPrompts prompts;
    prompts.choose(PromptKind::OPEN_FILE, QStringLiteral("打开可编辑设计项目"), path);
    prompts.answer(PromptKind::QUESTION, QStringLiteral("实验方案尚未保存"), QMessageBox::Discard);
    window_->_on_open_experiment();
    settle();
    ASSERT_EQ(page().row_count(), static_cast<int>(mirror_.size()));
    window_->tabs->setCurrentWidget(window_->sequence);
  }

  gui::MainWindow* window_ = nullptr;
  QStringList names_;
  std::vector<PatternLUTEntry> mirror_;
};

struct RowCase {
  const char* name;
  int rows;
  std::function<void(SequenceRowsWindowTest&)> steps;
};

TEST_F(SequenceRowsWindowTest, EveryChangeOfRowsKeepsTheRowsInViewOnTheirRecords) {
  using T = SequenceRowsWindowTest;
  const std::vector<RowCase> cases = {
      {"delete row 1 picked by its number, then move and New", 400,
       [](T& t) {
         t.click_number(0);
         t.scroll_to_end();
         t.click(t.page().delete_row_btn);
         t.mirror_.erase(t.mirror_.begin());
         t.expect_rows_everywhere("after deleting row 1", 1001);
         t.click_number(9);
         t.scroll_to_end();
         t.click(t.page().move_down_btn);
         std::swap(t.mirror_[9], t.mirror_[10]);
         EXPECT_EQ(t.table().currentRow(), 10);
         t.expect_rows_everywhere("after moving row 10 down", 1003);
         t.window_->_set_project_dirty(true);
         ScriptedPrompts prompts;
         prompts.answer(PromptKind::QUESTION, QStringLiteral("实验方案尚未保存"),
                        QMessageBox::Discard);
         t.window_->_on_new_experiment();
         t.mirror_.clear();
         t.names_ = QStringList{QStringLiteral("Pattern 1")};
         t.expect_view_matches("after New");
       }},
      {"delete the row at the bottom of the view", 400,
       [](T& t) {
         t.scroll_to(100 * 38);
         const int bottom = t.last_row_in_view() - 1;
         t.click_number(bottom);
         t.scroll_to_end();
         t.click(t.page().delete_row_btn);
         t.mirror_.erase(t.mirror_.begin() + bottom);
         t.expect_rows_everywhere("after deleting the bottom row", 1011);
       }},
      {"delete row 1 picked by its card", 400,
       [](T& t) {
         gui::SequenceFrameCard* card = t.page().preview_strip->card(0);
         QTest::mouseClick(card->activator(), Qt::LeftButton);
         ASSERT_EQ(t.table().currentRow(), 0);
         t.scroll_to_end();
         t.click(t.page().delete_row_btn);
         t.mirror_.erase(t.mirror_.begin());
         EXPECT_EQ(t.table().currentRow(), 0);
         EXPECT_TRUE(t.page().preview_strip->card(0)->is_selected());
         EXPECT_FALSE(t.page().preview_strip->card(1)->is_selected());
         t.expect_rows_everywhere("after deleting row 1", 1021);
       }},
      {"delete the last row with the table at the top", 400,
       [](T& t) {
         t.click_number(399);
         t.scroll_to(0);
         t.click(t.page().delete_row_btn);
         t.mirror_.pop_back();
         EXPECT_EQ(t.table().currentRow(), 398);
         t.expect_rows_everywhere("after deleting row 400", 1031);
       }},
      {"add a row with the table in the middle", 399,
       [](T& t) {
         t.click_number(3);
         t.scroll_to(150 * 38);
         t.click(t.page().add_row_btn);
         PatternLUTEntry added(PatternLUTEntryFields{.exposure_us = 50000});
         t.mirror_.push_back(added);
         EXPECT_EQ(t.table().currentRow(), 399);
         t.expect_rows_everywhere("after adding row 400", 1041);
       }},
      {"duplicate row 6 with the table at the end", 399,
       [](T& t) {
         t.click_number(5);
         t.scroll_to_end();
         t.click(t.page().duplicate_row_btn);
         t.mirror_.push_back(t.mirror_[5]);
         t.expect_rows_everywhere("after duplicating row 6", 1051);
       }},
      {"move rows up and down with the table elsewhere", 400,
       [](T& t) {
         t.click_number(200);
         t.scroll_to(0);
         t.click(t.page().move_up_btn);
         std::swap(t.mirror_[199], t.mirror_[200]);
         t.expect_rows_everywhere("after moving row 201 up", 1061);
         t.click_number(0);
         t.scroll_to_end();
         t.click(t.page().move_down_btn);
         std::swap(t.mirror_[0], t.mirror_[1]);
         t.expect_rows_everywhere("after moving row 1 down", 1063);
       }},
      {"set other rows, fewer and as many, with the table at the end", 400,
       [](T& t) {
         t.scroll_to_end();
         t.mirror_ = varied_rows(150, 7, 5);
         t.page().set_entries(t.mirror_);
         t.expect_rows_everywhere("after setting 150 rows", 1071);
         t.page().set_entries(varied_rows(400, 7, 9));
         t.mirror_ = varied_rows(400, 7, 9);
         t.scroll_to_end();
         t.expect_rows_everywhere("after setting 400 rows", 1073);
       }},
      {"rename and delete patterns with the table at the end", 400,
       [](T& t) {
         t.scroll_to_end();
         QStringList renamed = t.names_;
         renamed[0] = QStringLiteral("改名");
         {
           ScriptedPrompts prompts;
           prompts.enter(PromptKind::TEXT, QStringLiteral("重命名图案"), renamed[0]);
           t.window_->editor->pattern_combo->setCurrentIndex(0);
           QTest::mouseClick(t.window_->editor->rename_pattern_btn, Qt::LeftButton);
         }
         t.rename_in_mirror(renamed);
         t.expect_rows_everywhere("after renaming a pattern", 1081);
         // Deleting the last design leaves six: rows on it fall back to the first.
         t.window_->editor->pattern_combo->setCurrentIndex(6);
         QTest::mouseClick(t.window_->editor->delete_pattern_btn, Qt::LeftButton);
         t.scroll_to_end();
         renamed.removeLast();
         t.rename_in_mirror(renamed);
         t.expect_rows_everywhere("after deleting a pattern", 1083);
       }},
      {"open a saved 400-row project over another", 400,
       [](T& t) {
         QTemporaryDir folder;
         const QString path = folder.filePath(QStringLiteral("rows.yaml"));
         ASSERT_TRUE(t.window_->_save_project_to(path));
         const std::vector<PatternLUTEntry> saved = t.mirror_;
         // A first fill, then the saved project opened over it.
         t.page().set_entries({});
         t.page().set_entries(varied_rows(400, 7, 3));
         t.click_number(0);
         t.scroll_to_end();
         ASSERT_LT(t.card_count(), 30);
         t.window_->_set_project_dirty(true);
         ScriptedPrompts prompts;
         prompts.choose(PromptKind::OPEN_FILE, QStringLiteral("打开可编辑设计项目"), path);
         prompts.answer(PromptKind::QUESTION, QStringLiteral("实验方案尚未保存"),
                        QMessageBox::Discard);
         t.window_->_on_open_experiment();
         QTRY_COMPARE_WITH_TIMEOUT(t.page().row_count(), 400, kHangTimeoutMs);
         t.mirror_ = saved;
         // Only the cards around the strip's view are made, as on a first open.
         EXPECT_LT(t.card_count(), 30);
         t.expect_rows_everywhere("after opening the project", 1091);
       }},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.name);
    reset(c.rows);
    c.steps(*this);
    if (HasFatalFailure()) return;
  }
  save_screenshot(*window_, "sequence_rows_after_open");
}

// Deleting the current row moves the table's current row while the rows below still have to move
// up. Once the delete is done, exactly one card is highlighted: the current row's, showing the
// record that row now holds.
TEST_F(SequenceRowsWindowTest, AfterADeleteOnlyTheCurrentRowsCardIsHighlightedWithItsRecord) {
  struct DeleteCase {
    const char* name;
    int rows;
    int deleted;
    int current;  // after the delete
  };
  const DeleteCase cases[] = {
      {"the first of 400 rows", 400, 0, 0},
      {"row 200 of 400", 400, 199, 198},
      {"the last of 400 rows", 400, 399, 398},
      {"the first of two rows", 2, 0, 0},
  };
  for (const DeleteCase& c : cases) {
    SCOPED_TRACE(c.name);
    reset(c.rows);
    click_number(c.deleted);
    click(page().delete_row_btn);
    mirror_.erase(mirror_.begin() + c.deleted);
    settle();
    ASSERT_EQ(table().currentRow(), c.current);
    gui::SequencePreviewStrip& strip = *page().preview_strip;
    std::vector<int> highlighted;
    for (int frame : strip.frames_with_cards())
      if (strip.card(frame)->is_selected()) highlighted.push_back(frame);
    EXPECT_EQ(highlighted, std::vector<int>{c.current});
    const PatternLUTEntry& record = mirror_[static_cast<size_t>(c.current)];
    gui::SequenceFrameCard& card = *strip.card(c.current);
    EXPECT_EQ(card.title_label()->text(), QStringLiteral("帧 %1 · %2")
                                              .arg(c.current + 1)
                                              .arg(names_[static_cast<int>(record.pattern_index)]));
    EXPECT_EQ(card.timing_label()->text().replace(QLatin1Char('\n'), QStringLiteral(" · ")),
              QStringLiteral("曝光 %1 · 暗场 %2")
                      .arg(gui::_duration_label(record.exposure_us),
                           gui::_duration_label(record.dark_time_us)) +
                  (record.invert_pattern ? QStringLiteral(" · 反相") : QString()));
  }
}

// After rows pour in as a batch the last row is current; the table and the strip show it as they
// would after a click on it, also when the batch ran while another page was shown.
TEST_F(SequenceRowsWindowTest, BulkChangesOfRowsEndWithTheCurrentRowInViewAsAClickWould) {
  using T = SequenceRowsWindowTest;
  struct BulkCase {
    const char* name;
    int rows;
    std::function<void(T&)> change;
    int current;
  };
  const std::vector<BulkCase> cases = {
      {"open a saved 400-row project over 400 rows", 400,
       [](T& t) { t.reopen_project(t.window_->sequence, 400); }, 399},
      {"open a saved 398-row project over 398 rows", 398,
       [](T& t) { t.reopen_project(t.window_->sequence, 398); }, 397},
      {"open a saved 400-row project over an empty sequence", 400,
       [](T& t) { t.reopen_project(t.window_->sequence, 0); }, 399},
      {"open a saved 400-row project from the home page", 400,
       [](T& t) { t.reopen_project(t.window_->home, 10); }, 399},
      {"Grid Scan of 400 positions into an empty sequence", 0, [](T& t) { t.grid_scan(20, 20); },
       399},
      {"Grid Scan of 100 positions after 300 rows, row 1 current", 300,
       [](T& t) {
         t.click_number(0);
         t.scroll_to(0);
         t.grid_scan(10, 10);
       },
       399},
      {"100 generated rows appended on the shown page after 300 rows, row 1 current", 300,
       [](T& t) {
         t.click_number(0);
         t.scroll_to(0);
         QList<int> indexes;
         for (int i = 0; i < 100; ++i) indexes << i % 7;
         ASSERT_EQ(t.page().append_pattern_rows(indexes), 100);
       },
       399},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const BulkCase& c = cases[i];
    SCOPED_TRACE(c.name);
    reset(c.rows);
    c.change(*this);
    if (HasFatalFailure()) return;
    expect_current_row_shown(c.current);
    save_screenshot(*window_, "sequence_rows_bulk_" + std::to_string(i + 1));
  }
}

// A row button ends with its current row in view in the table and the strip, as a click on that
// row would, also when the row is new at the end (the strip has no card for it yet when the row
// becomes current) and when both views were scrolled away from it.
TEST_F(SequenceRowsWindowTest, RowButtonsEndWithTheCurrentRowInViewAsAClickWould) {
  using T = SequenceRowsWindowTest;
  // The operator scrolls the page to the row buttons under the table, then presses one.
  const auto press = [](T& t, QPushButton* button) {
    t.page().content_scroll->ensureWidgetVisible(button);
    t.settle();
    t.click(button);
  };
  // Table and strip back at their first rows and frames, away from where the button lands.
  const auto views_at_start = [](T& t) {
    t.scroll_to(0);
    t.page().preview_strip->scroll_area()->horizontalScrollBar()->setValue(0);
    t.settle();
  };
  struct ButtonCase {
    const char* name;
    int rows;
    std::function<void(T&)> press;
    int current;
  };
  const std::vector<ButtonCase> cases = {
      {"+ 添加帧 after 300 rows, row 1 current", 300, [&](T& t) { press(t, t.page().add_row_btn); },
       300},
      {"+ 添加帧 into an empty sequence", 0, [&](T& t) { press(t, t.page().add_row_btn); }, 0},
      {"复制帧 of row 6 of 300", 300,
       [&](T& t) {
         t.click_number(5);
         views_at_start(t);
         press(t, t.page().duplicate_row_btn);
       },
       300},
      {"复制帧 of row 399 of 399", 399,
       [&](T& t) {
         t.click_number(398);
         press(t, t.page().duplicate_row_btn);
       },
       399},
      {"- 删除选中 of row 200 of 400", 400,
       [&](T& t) {
         t.click_number(199);
         views_at_start(t);
         press(t, t.page().delete_row_btn);
       },
       198},
      {"- 删除选中 of the last of 400 rows", 400,
       [&](T& t) {
         t.click_number(399);
         views_at_start(t);
         press(t, t.page().delete_row_btn);
       },
       398},
      {"↑ 上移 of row 201 of 400", 400,
       [&](T& t) {
         t.click_number(200);
         views_at_start(t);
         press(t, t.page().move_up_btn);
       },
       199},
      {"↓ 下移 of row 399 of 400", 400,
       [&](T& t) {
         t.click_number(398);
         views_at_start(t);
         press(t, t.page().move_down_btn);
       },
       399},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const ButtonCase& c = cases[i];
    SCOPED_TRACE(c.name);
    reset(c.rows);
    c.press(*this);
    if (HasFatalFailure()) return;
    expect_current_row_shown(c.current);
    // And the page, scrolled as the operator left it, shows both of them whole.
    QWidget* page_view = page().content_scroll->viewport();
    const QRect cell = table().visualItemRect(table().item(c.current, gui::COL_INDEX));
    EXPECT_TRUE(page_view->rect().contains(
        QRect(table().viewport()->mapTo(page_view, cell.topLeft()), cell.size())));
    gui::SequenceFrameCard* card = page().preview_strip->card(c.current);
    EXPECT_TRUE(
        page_view->rect().contains(QRect(card->mapTo(page_view, QPoint(0, 0)), card->size())));
    save_screenshot(*window_, "sequence_rows_button_" + std::to_string(i + 1));
  }
}

}  // namespace
}  // namespace dlpc900::testing::sequence_rows_window_test
