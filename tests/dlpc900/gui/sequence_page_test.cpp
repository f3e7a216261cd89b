// The sequence page on its own: rows and their cells, row editing, records in and out, the
// upload and period checks, the block-load target with its read-back, the grey-level strategy,
// the summary and guide, software stepping and the editing lock; PNGs of the page.
#include "dlpc900/gui/sequence_page.hpp"

#include <gtest/gtest.h>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QtTest/QTest>
#include <random>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/interface_levels.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/gui/sequence_preview.hpp"
#include "dlpc900/gui/theme.hpp"
#include "dlpc900/gui/wheel_guards.hpp"
#include "dlpc900/pattern_model/pattern.hpp"
#include "dlpc900/support/image.hpp"
#include "gui_test_support.hpp"

namespace dlpc900::testing::sequence_page_test {
namespace {

using gui::LUTSequenceEditor;
using support::Map;

const QString NO_WHEEL = QString::fromUtf8(gui::_NO_WHEEL_NOTE);

// Patterns of the pattern model, rendered as the window renders its thumbnails: the 8-bit frame
// scaled to 320 x 180.
std::vector<pattern_model::Pattern> make_patterns(int count) {
  std::vector<pattern_model::Pattern> patterns;
  for (int i = 0; i < count; ++i) {
    // For three patterns the discs sit at x = 300, 700 and 1100 with gray 255, 215 and 175, and
    // the bars start at y = 100, 160 and 220. The gray value stays above zero for up to seven
    // patterns; an eighth would get -25.
    auto disc = std::make_shared<pattern_model::ROI>(
        "circle", Map{{"cx", 300 + 400 * i}, {"cy", 540}, {"radius", 260}});
    disc->gray_value = 255 - 40 * i;
    auto bar = std::make_shared<pattern_model::ROI>(
        "rect", Map{{"x", 0}, {"y", 100 + 60 * i}, {"w", 1920}, {"h", 40}});
    patterns.emplace_back("图案 " + std::to_string(i + 1),
                          std::vector<pattern_model::ROIPtr>{disc, bar});
  }
  return patterns;
}

// A name's place in this list is its pattern index on the page, so the order must be that of the
// patterns.
QStringList names_of(const std::vector<pattern_model::Pattern>& patterns) {
  QStringList names;
  for (const auto& pattern : patterns) names << QString::fromStdString(pattern.name);
  return names;
}

// Keys are pattern indexes, matching names_of. The frames are already 320 x 180, the size the page
// keeps, so it has nothing left to scale.
std::map<int, QImage> thumbnails_of(const std::vector<pattern_model::Pattern>& patterns) {
  std::map<int, QImage> images;
  for (size_t i = 0; i < patterns.size(); ++i)
    images[static_cast<int>(i)] =
        support::to_qimage(patterns[i].to_intensity_image())
            .scaled(320, 180, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  return images;
}

// Builds a row with the table's own defaults for whatever is left out. A test below compares
// row(0, 50000) with a freshly added row field by field, so these defaults must stay in step with
// the page.
PatternLUTEntry row(std::int64_t pattern, std::int64_t exposure_us, int bit_depth = 1,
                    TriggerType trigger = TriggerType::INTERNAL, std::int64_t dark_us = 0) {
  return PatternLUTEntry(PatternLUTEntryFields{.pattern_index = pattern,
                                               .exposure_us = exposure_us,
                                               .dark_time_us = dark_us,
                                               .bit_depth = bit_depth,
                                               .trigger_type = trigger});
}

// Holds a page that stands alone, without a window or device, and knows three patterns by name and
// thumbnail. It is not shown by default; tests that need a real viewport show it themselves.
class SequencePageTest : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    patterns = make_patterns(3);
    page = std::make_unique<LUTSequenceEditor>();
    page->resize(1280, 900);
    page->set_pattern_names(names_of(patterns));
    // The names must come first, because the page drops thumbnails for indexes it has no name for.
    // The last argument replaces whatever images were there.
    page->set_pattern_preview_images(thumbnails_of(patterns), true);
  }

  void add_rows(int count) {
    // Goes through the button as a user would. A disabled button ignores the click, so at the
    // capacity limit this adds nothing.
    for (int i = 0; i < count; ++i) QTest::mouseClick(page->add_row_btn, Qt::LeftButton);
  }
  void select_row(int r) { page->table->setCurrentCell(r, 0); }
  // The lookups create the cell widget when the row has none yet, and throw TypeError when the
  // column holds another kind of widget. Calling one can therefore raise the number of widgets on
  // the page.
  QSpinBox* spin(int r, int column) { return page->_require_spin(r, column); }
  QComboBox* combo(int r, int column) { return page->_require_combo(r, column); }
  QCheckBox* check(int r, int column) { return page->_require_check(r, column); }
  // The order is add, delete, duplicate, move up, move down; the expected arrays in the tests
  // follow it.
  std::array<bool, 5> row_buttons() const {
    return {page->add_row_btn->isEnabled(), page->delete_row_btn->isEnabled(),
            page->duplicate_row_btn->isEnabled(), page->move_up_btn->isEnabled(),
            page->move_down_btn->isEnabled()};
  }
  // Sets start and count as an operator would, in that order.
  void set_block_strip(int start, int count) {
    // The two fields limit each other, so the order matters. Setting start 14 first pulls the
    // count to 15 - 14 = 1; setting a count that does not fit behind the start moves the start
    // back instead.
    page->set_block_load_expert_available(true);
    page->block_load_enable_check->setChecked(true);
    page->block_start_spin->setValue(start);
    page->block_count_spin->setValue(count);
  }

  std::vector<pattern_model::Pattern> patterns;
  std::unique_ptr<LUTSequenceEditor> page;
};

TEST_F(GuiTest, AFreshSequencePageShowsTheGuideAndNothingToRun) {
  LUTSequenceEditor page;
  page.resize(1280, 900);
  EXPECT_EQ(page.row_count(), 0);
  // isVisibleTo tells whether a widget would be shown along with the page, so visibility can be
  // checked while the page itself is still hidden.
  EXPECT_TRUE(page.guide_frame->isVisibleTo(&page));
  EXPECT_TRUE(page.guide_label->text().startsWith(QStringLiteral("开始编排：① 先到“图案设计”")));
  EXPECT_EQ(page.guide_btn->text(), QStringLiteral("去图案设计创建图案"));
  EXPECT_EQ(page.summary_label->text(), QStringLiteral("尚未添加帧 · 点击“+ 添加帧”开始编排"));
  EXPECT_EQ(page.get_intensity_config(), IntensityOutputConfig());
  EXPECT_TRUE(
      page.intensity_hint_label->text().startsWith(QStringLiteral("原生方式保留序列表位深")));
  EXPECT_FALSE(page.block_load_box->isVisibleTo(&page));
  EXPECT_EQ(page.get_block_load_config(), DmdBlockLoadConfig());
  EXPECT_EQ(page.block_load_device_label->text(), QStringLiteral("设备实际读回：未读取"));
  EXPECT_TRUE(page.is_repeat());
  EXPECT_EQ(page.get_external_trigger_period_us(), 0);
  EXPECT_EQ(page.period_spin->text(), QStringLiteral("0（不校验）"));
  // With keyboard tracking off, half-typed numbers do not become the period; the value changes
  // when the entry is committed.
  EXPECT_FALSE(page.period_spin->keyboardTracking());
  EXPECT_EQ(page.step_label->text(), QStringLiteral("软件单步：未开始"));
  for (QPushButton* button :
       {page.run_btn, page.start_btn, page.pause_btn, page.stop_btn, page.next_hold_btn})
    EXPECT_FALSE(button->isEnabled()) << button->text().toStdString();
  EXPECT_TRUE(page.add_row_btn->isEnabled());
  EXPECT_FALSE(page.delete_row_btn->isEnabled());
  EXPECT_EQ(page.optical_label->text(),
            QStringLiteral("光学剂量：未选择已实测标定；当前仅使用相对灰度。"));
  EXPECT_EQ(page.table->columnCount(), 13);
  for (int column : {gui::COL_LIGHT_PERCENT, gui::COL_CAMERA, gui::COL_DAQ_MARKER})
    EXPECT_TRUE(page.table->isColumnHidden(column));

  // Standing alone, the page merely asks for the pattern editor by signal. Switching tabs is left
  // to the window that listens.
  QSignalSpy editor(&page, &LUTSequenceEditor::pattern_editor_requested);
  QTest::mouseClick(page.guide_btn, Qt::LeftButton);
  EXPECT_EQ(editor.count(), 1);
  page.show();
  save_screenshot(page, "sequence_page_empty");
}

TEST_F(SequencePageTest, ANewRowHasTheDefaultsOfEveryColumn) {
  EXPECT_TRUE(
      page->guide_label->text().startsWith(QStringLiteral("已准备 3 个图案：① 点击“+ 添加帧”")));
  EXPECT_EQ(page->guide_btn->text(), QStringLiteral("查看/编辑图案"));
  QSignalSpy changed(page.get(), &LUTSequenceEditor::content_changed);
  add_rows(1);
  // Filling a new row sets a dozen values, yet the page announces a single edit.
  EXPECT_EQ(changed.count(), 1);
  EXPECT_FALSE(page->guide_frame->isVisibleTo(page.get()));
  EXPECT_EQ(page->table->item(0, gui::COL_INDEX)->text(), QStringLiteral("1"));
  EXPECT_EQ(combo(0, gui::COL_PATTERN)->currentText(), QStringLiteral("图案 1"));
  EXPECT_EQ(spin(0, gui::COL_EXPOSURE_US)->value(), 50000);
  EXPECT_EQ(spin(0, gui::COL_EXPOSURE_US)->minimum(), 105);
  EXPECT_EQ(spin(0, gui::COL_DARK_US)->value(), 0);
  EXPECT_EQ(spin(0, gui::COL_BIT_DEPTH)->value(), 1);
  EXPECT_EQ(combo(0, gui::COL_LED)->currentText(), QStringLiteral("蓝 (470nm)"));
  EXPECT_EQ(combo(0, gui::COL_LED)->currentData().toInt(), 4);
  EXPECT_EQ(combo(0, gui::COL_TRIGGER)->currentText(), QStringLiteral("内部定时"));
  EXPECT_FALSE(check(0, gui::COL_INVERT)->isChecked());
  EXPECT_TRUE(check(0, gui::COL_CLEAR)->isChecked());
  // The box shows the trigger as switched on while the record stores disable_trigger2, so checked
  // here corresponds to false in the entry.
  EXPECT_TRUE(check(0, gui::COL_TRIGGER2)->isChecked());
  // A negative value stands for no setting of the row's own and is shown as text. It reads back as
  // an empty optional below, which is different from 0 percent.
  EXPECT_EQ(page->_require_double_spin(0, gui::COL_LIGHT_PERCENT)->text(),
            QStringLiteral("继承全局"));
  EXPECT_FALSE(check(0, gui::COL_CAMERA)->isChecked());
  EXPECT_FALSE(check(0, gui::COL_CAMERA)->toolTip().isEmpty());
  EXPECT_EQ(spin(0, gui::COL_DAQ_MARKER)->text(), QStringLiteral("无"));
  EXPECT_EQ(page->table->currentRow(), 0);

  const std::vector<PatternLUTEntry> entries = page->get_entries();
  ASSERT_EQ(entries.size(), 1u);
  // Compares the whole record, including the fields without a visible column.
  EXPECT_EQ(entries[0].fields(), row(0, 50000).fields());
  EXPECT_FALSE(entries[0].external_light_percent.has_value());
  EXPECT_FALSE(entries[0].daq_marker.has_value());

  // Wrong cell kinds are named, not crashed on.
  EXPECT_THROW(
      {
        try {
          // The inner try checks the message and then throws the error on, because EXPECT_THROW
          // has to see it as well to check its type.
          page->_require_spin(0, gui::COL_PATTERN);
        } catch (const TypeError& error) {
          EXPECT_STREQ(error.what(), "Sequence cell (0, 1) is not a spin box");
          throw;
        }
      },
      TypeError);
  EXPECT_THROW(page->_require_check(0, gui::COL_EXPOSURE_US), TypeError);
}

TEST_F(SequencePageTest, UnderTheWindowStyleSheetACellsPopupShowsTheCellsFont) {
  // The style sheet is set before the rows exist, so the cells are created under it. A combo's
  // list opens in a window of its own, which need not take over the cell's font by itself.
  page->setStyleSheet(QString::fromUtf8(gui::APP_STYLESHEET));
  page->set_entries({row(1, 20000), row(2, 30000)});
  page->show();
  QApplication::processEvents();
  for (int column : {gui::COL_PATTERN, gui::COL_LED, gui::COL_TRIGGER}) {
    QComboBox* cell = combo(1, column);
    EXPECT_EQ(cell->font().pixelSize(), 13) << column;
    cell->showPopup();
    EXPECT_TRUE(cell->view()->isVisible()) << column;
    // Checked while the list is open, for the popup window and for the view inside it, since
    // either could carry a different font.
    EXPECT_EQ(cell->view()->window()->font(), cell->font()) << column;
    EXPECT_EQ(cell->view()->font(), cell->font()) << column;
    cell->hidePopup();
  }
}

TEST_F(SequencePageTest, HiddenAccessoryCellsStayHiddenAndGoWithTheirRows) {
  const auto spin_and_check_cells = [this] {
    return page->findChildren<QAbstractSpinBox*>().size() + page->findChildren<QCheckBox*>().size();
  };
  // The page has spin and check boxes of its own, such as the period and the repeat box. Counting
  // them first leaves just the row cells in the differences below.
  const qsizetype before = spin_and_check_cells();
  page->show();
  add_rows(3);
  // Three spin boxes and three check boxes a shown row; the hidden cells are made when asked for.
  EXPECT_EQ(spin_and_check_cells(), before + 3 * 6);
  // Asking for the three accessory cells of row 1 creates them, which raises the row cells from 18
  // to 21. They must stay hidden with their columns and not appear over the table.
  EXPECT_FALSE(page->_require_double_spin(1, gui::COL_LIGHT_PERCENT)->isVisibleTo(page.get()));
  EXPECT_FALSE(check(1, gui::COL_CAMERA)->isVisibleTo(page.get()));
  EXPECT_FALSE(spin(1, gui::COL_DAQ_MARKER)->isVisibleTo(page.get()));
  EXPECT_TRUE(check(1, gui::COL_INVERT)->isVisibleTo(page.get()));
  EXPECT_EQ(spin_and_check_cells(), before + 3 * 6 + 3);
  select_row(1);
  QTest::mouseClick(page->delete_row_btn, Qt::LeftButton);
  // Cells are released through deferred deletion, which takes effect when that event is delivered.
  // Row 1 had nine cells by then, so 21 - 9 = 12 remain, six for each of two rows.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(spin_and_check_cells(), before + 2 * 6);
  page->clear_all_rows();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(spin_and_check_cells(), before);
}

TEST_F(SequencePageTest, EveryComboShowsOnlyTheWheelNoteAndNoSpinBoxHasATooltip) {
  add_rows(2);
  // The search takes in the page's own combos as well as those in the rows, and the base class
  // also finds a plain QComboBox, so an unguarded one would fail the cast.
  for (QComboBox* box : page->findChildren<QComboBox*>()) {
    EXPECT_EQ(box->toolTip(), NO_WHEEL) << box->objectName().toStdString();
    EXPECT_NE(qobject_cast<gui::ClickArmedWheelComboBox*>(box), nullptr);
  }
  // Searching by the common base class finds whole-number and decimal boxes alike, including plain
  // ones that lack the wheel guard.
  for (QAbstractSpinBox* box : page->findChildren<QAbstractSpinBox*>()) {
    EXPECT_TRUE(box->toolTip().isEmpty()) << box->objectName().toStdString();
    EXPECT_EQ(box->buttonSymbols(), QAbstractSpinBox::UpDownArrows);
    EXPECT_TRUE(qobject_cast<gui::ClickArmedWheelSpinBox*>(box) ||
                qobject_cast<gui::ClickArmedWheelDoubleSpinBox*>(box));
  }
  EXPECT_FALSE(page->block_load_enable_check->toolTip().isEmpty());
  EXPECT_FALSE(page->run_btn->toolTip().isEmpty());
}

TEST_F(SequencePageTest, ExposureMinimumFollowsBitDepthAndBlockLoad) {
  add_rows(2);
  QSpinBox* exposure = spin(0, gui::COL_EXPOSURE_US);
  // The spin box itself holds the value to its minimum, here the 105 µs of a 1-bit row.
  exposure->setValue(104);
  EXPECT_EQ(exposure->value(), 105);
  // Row 1 gets an exposure above the 8-bit minimum of 4,046 µs, so raising its depth later must
  // leave the value alone. Row 0 gets 200 µs, which has to be raised.
  spin(1, gui::COL_EXPOSURE_US)->setValue(5000);
  exposure->setValue(200);

  QSignalSpy changed(page.get(), &LUTSequenceEditor::content_changed);
  spin(0, gui::COL_BIT_DEPTH)->setValue(8);
  EXPECT_EQ(exposure->value(), 4046);
  EXPECT_EQ(changed.count(), 2);  // the raise and the depth change
  spin(1, gui::COL_BIT_DEPTH)->setValue(8);
  EXPECT_EQ(spin(1, gui::COL_EXPOSURE_US)->value(), 5000);
  // Going back to 1 bit lowers the minimum but not the exposure: a raised value stays at 4,046
  // until somebody edits it.
  spin(0, gui::COL_BIT_DEPTH)->setValue(1);
  EXPECT_EQ(exposure->value(), 4046);
  EXPECT_EQ(exposure->minimum(), 105);

  // One active block lowers the 1-bit minimum; the full array raises short rows again.
  exposure->setValue(105);
  set_block_strip(14, 1);
  EXPECT_EQ(exposure->minimum(), 24);
  // The shorter minimum of a reduced block range applies to 1-bit rows; the 8-bit row keeps its
  // 4,046 µs.
  EXPECT_EQ(spin(1, gui::COL_EXPOSURE_US)->minimum(), 4046);
  exposure->setValue(30);
  // Fifteen blocks do not fit behind start 14, so the start falls back to 0. That restores the
  // full-array minimum of 105 µs, and the 30 µs row is raised to it.
  page->block_count_spin->setValue(15);
  EXPECT_EQ(page->block_start_spin->value(), 0);
  EXPECT_EQ(exposure->value(), 105);
}

TEST_F(SequencePageTest, RowButtonsFollowTheRowsAndTheCurrentRow) {
  EXPECT_EQ(row_buttons(), (std::array<bool, 5>{true, false, false, false, false}));
  add_rows(3);
  // A new row becomes the current one, so after three additions the last row is selected and
  // cannot move further down.
  EXPECT_EQ(row_buttons(), (std::array<bool, 5>{true, true, true, true, false}));
  select_row(0);
  EXPECT_EQ(row_buttons(), (std::array<bool, 5>{true, true, true, false, true}));
  select_row(1);
  EXPECT_EQ(row_buttons(), (std::array<bool, 5>{true, true, true, true, true}));

  // Moving the first row up or the last one down changes nothing.
  QSignalSpy changed(page.get(), &LUTSequenceEditor::content_changed);
  select_row(0);
  // Called directly, because the matching button is disabled at this end and would not pass the
  // click on.
  page->_move_row(-1);
  select_row(2);
  page->_move_row(1);
  EXPECT_EQ(changed.count(), 0);

  // Row 2 is still the current one and is removed. The index column must go on counting from 1
  // without a gap.
  QTest::mouseClick(page->delete_row_btn, Qt::LeftButton);
  EXPECT_EQ(page->row_count(), 2);
  EXPECT_EQ(changed.count(), 1);
  for (int r = 0; r < 2; ++r)
    EXPECT_EQ(page->table->item(r, gui::COL_INDEX)->text(), QString::number(r + 1));
}

TEST_F(SequencePageTest, FourHundredRowsStopAddingAndAppendingKeepsTheLeadingIndexes) {
  page->set_entries(std::vector<PatternLUTEntry>(395, row(0, 1000)));
  QSignalSpy changed(page.get(), &LUTSequenceEditor::content_changed);
  // Room for five: of the first five, the invalid 7 is skipped, not replaced by a later index.
  EXPECT_EQ(page->append_pattern_rows({2, 7, 1, 0, 1, 2, 2, 2, 2, 2}), 4);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(page->row_count(), 399);
  EXPECT_EQ(combo(395, gui::COL_PATTERN)->currentIndex(), 2);
  EXPECT_EQ(combo(396, gui::COL_PATTERN)->currentIndex(), 1);
  EXPECT_EQ(combo(398, gui::COL_PATTERN)->currentIndex(), 1);
  // Room is left for one row, but neither index names a pattern. Nothing is added, and therefore
  // no edit is announced.
  EXPECT_EQ(page->append_pattern_rows({5, 6}), 0);
  EXPECT_EQ(changed.count(), 1);

  add_rows(1);
  EXPECT_EQ(page->row_count(), 400);
  EXPECT_FALSE(page->add_row_btn->isEnabled());
  EXPECT_FALSE(page->duplicate_row_btn->isEnabled());
  changed.clear();
  // The slots are called directly, past the disabled buttons, so the limit must hold in the slots
  // themselves and not just in the button state.
  page->_on_add_row();
  page->_on_duplicate_row();
  EXPECT_EQ(page->append_pattern_rows({0}), 0);
  EXPECT_EQ(page->row_count(), 400);
  EXPECT_EQ(changed.count(), 0);
}

TEST_F(SequencePageTest, DuplicatingAndMovingCarryAllTwelveValues) {
  std::vector<PatternLUTEntry> entries;
  for (int i = 0; i < 5; ++i) entries.push_back(row(i % 3, 1000 + i, 1));
  // This row differs from its neighbours in depth, trigger, light and marker, so a value that is
  // dropped or left behind by a copy or a swap shows up. The other rows are 1-bit with exposures
  // from 1,000 to 1,004 µs.
  PatternLUTEntryFields special = row(2, 9000, 6, TriggerType::EXTERNAL_NEGATIVE, 700).fields();
  special.led_select = LEDChannel::GREEN | LEDChannel::RED;
  special.invert_pattern = true;
  special.clear_after_exposure = false;
  special.disable_trigger2 = true;
  special.external_light_percent = 12.5;
  special.capture_camera = true;
  special.daq_marker = 321;
  entries[1] = PatternLUTEntry(special);
  page->set_entries(entries);

  select_row(1);
  QTest::mouseClick(page->duplicate_row_btn, Qt::LeftButton);
  ASSERT_EQ(page->row_count(), 6);
  // A duplicate goes to the end of the table and becomes the current row; it is not inserted below
  // its source.
  EXPECT_EQ(page->table->currentRow(), 5);
  EXPECT_EQ(page->get_entries()[5].fields(), special);
  EXPECT_EQ(page->_snapshot_row(5), page->_snapshot_row(1));

  // Moving the 6-bit row down over a 1-bit row of 1,002 µs: each row keeps its own widgets, and
  // the depth is restored before the exposure, so the short exposure survives in its new row.
  QSpinBox* exposure_of_row2 = spin(2, gui::COL_EXPOSURE_US);
  select_row(1);
  QTest::mouseClick(page->move_down_btn, Qt::LeftButton);
  EXPECT_EQ(page->table->currentRow(), 2);
  const std::vector<PatternLUTEntry> moved = page->get_entries();
  EXPECT_EQ(moved[2].fields(), special);
  // The neighbour's 1,002 µs is below the 6-bit minimum of 1,487. Had the exposure been written
  // while the cell was still at 6 bits, it would read 1,487 here.
  EXPECT_EQ(moved[1].fields(), entries[2].fields());
  EXPECT_EQ(spin(2, gui::COL_EXPOSURE_US), exposure_of_row2);
  EXPECT_EQ(spin(1, gui::COL_EXPOSURE_US)->minimum(), 105);
  EXPECT_EQ(spin(2, gui::COL_EXPOSURE_US)->minimum(), 1487);
  // Moving the row back up has to undo the first move exactly, for both rows involved.
  QTest::mouseClick(page->move_up_btn, Qt::LeftButton);
  EXPECT_EQ(page->get_entries()[1].fields(), special);
  EXPECT_EQ(page->get_entries()[2].fields(), entries[2].fields());
}

// `count` rows of three patterns with every column varied, within the table's ranges.
std::vector<PatternLUTEntry> varied_entries(std::mt19937& random, int count) {
  // Both bounds are included. A fixed seed repeats the rows with the same standard library, but
  // the distribution may draw other numbers under another one, so tests must not rely on
  // particular values.
  const auto pick = [&](std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random);
  };
  std::vector<PatternLUTEntry> entries;
  for (int i = 0; i < count; ++i) {
    PatternLUTEntryFields fields;
    fields.pattern_index = pick(0, 2);
    fields.bit_depth = static_cast<int>(pick(1, 8));
    // The lower bound depends on the depth drawn just before, so the depth has to come first.
    // Otherwise the table would raise some exposures and the round trip would not match.
    fields.exposure_us = pick(minimum_exposure_us(fields.bit_depth), MAX_EXPOSURE_US);
    // About a quarter of the rows are put exactly on the minimum, the boundary that a wrong order
    // of restoring depth and exposure would disturb.
    if (pick(0, 3) == 0) fields.exposure_us = minimum_exposure_us(fields.bit_depth);
    fields.dark_time_us = pick(0, 1) ? 0 : pick(0, MAX_DARK_TIME_US);
    fields.led_select = static_cast<LEDChannel>(pick(0, 7));
    fields.trigger_type = static_cast<TriggerType>(pick(0, 3));
    fields.invert_pattern = pick(0, 1);
    fields.clear_after_exposure = pick(0, 1);
    fields.disable_trigger2 = pick(0, 1);
    // Percentages come in steps of 0.001 from 0 to 100, so the light cell must keep three decimals
    // for an exact round trip. About half of the rows leave the optional empty.
    if (pick(0, 1)) fields.external_light_percent = static_cast<double>(pick(0, 100000)) / 1000;
    fields.capture_camera = pick(0, 1);
    if (pick(0, 1)) fields.daq_marker = static_cast<int>(pick(0, 65535));
    entries.emplace_back(fields);
  }
  return entries;
}

TEST_F(SequencePageTest, EntriesSurviveTheTableForVariedSeededInput) {
  std::mt19937 random(20260126);
  // The same page is filled three times, so from the second round on 80 old rows are overwritten
  // and must leave no value behind.
  for (int round = 0; round < 3; ++round) {
    const std::vector<PatternLUTEntry> entries = varied_entries(random, 80);
    // Created anew in each round so that its count starts from zero.
    QSignalSpy changed(page.get(), &LUTSequenceEditor::content_changed);
    page->set_entries(entries);
    EXPECT_GE(changed.count(), static_cast<int>(entries.size()));
    const std::vector<PatternLUTEntry> back = page->get_entries();
    ASSERT_EQ(back.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
      EXPECT_EQ(back[i].fields(), entries[i].fields()) << "round " << round << " row " << i;
  }
}

// The record a row's cell widgets show, read from the widgets themselves.
PatternLUTEntryFields fields_shown(LUTSequenceEditor& page, int r) {
  // Reading goes through the page's lookups, which create cells that are not there yet. The result
  // thus tells what a late-made cell was filled with, not what the page has stored.
  const auto spin = [&](int column) { return page._require_spin(r, column)->value(); };
  const auto checked = [&](int column) { return page._require_check(r, column)->isChecked(); };
  PatternLUTEntryFields fields;
  fields.pattern_index = page._require_combo(r, gui::COL_PATTERN)->currentIndex();
  fields.exposure_us = spin(gui::COL_EXPOSURE_US);
  fields.dark_time_us = spin(gui::COL_DARK_US);
  fields.bit_depth = spin(gui::COL_BIT_DEPTH);
  fields.led_select =
      gui::_LED_OPTIONS
          .at(static_cast<size_t>(page._require_combo(r, gui::COL_LED)->currentIndex()))
          .flags;
  fields.trigger_type =
      gui::_TRIGGER_OPTIONS
          .at(static_cast<size_t>(page._require_combo(r, gui::COL_TRIGGER)->currentIndex()))
          .type;
  fields.invert_pattern = checked(gui::COL_INVERT);
  fields.clear_after_exposure = checked(gui::COL_CLEAR);
  // The column shows the trigger as enabled, the record stores it as disabled, so the value is
  // inverted once here.
  fields.disable_trigger2 = !checked(gui::COL_TRIGGER2);
  // A negative value means that the row has no light setting, so the optional stays empty; 0 is a
  // real setting and is kept. The marker below follows the same rule.
  if (const double light = page._require_double_spin(r, gui::COL_LIGHT_PERCENT)->value();
      light >= 0)
    fields.external_light_percent = light;
  fields.capture_camera = checked(gui::COL_CAMERA);
  if (const int marker = spin(gui::COL_DAQ_MARKER); marker >= 0) fields.daq_marker = marker;
  return fields;
}

TEST_F(SequencePageTest, RowsGetTheirCellsAsTheyComeIntoViewShowingTheirValues) {
  std::mt19937 random(20261215);
  // Made under a one-block target whose 1-bit minimum is 24 µs; some 1-bit rows sit below 105.
  std::vector<PatternLUTEntry> entries = varied_entries(random, 400);
  for (size_t i = 0; i < entries.size(); i += 7) {
    // Rows 0, 7, 14 and so on up to 399 become 1-bit rows of 30 µs, which is allowed above the
    // one-block minimum of 24 µs but too short for the full array.
    entries[i].bit_depth = 1;
    entries[i].exposure_us = 30;
  }
  const auto rows_with_cells = [this] {
    int count = 0;
    for (int r = 0; r < page->row_count(); ++r)
      count += page->table->cellWidget(r, gui::COL_PATTERN) != nullptr;
    return count;
  };
  // The first and the last row in view have their cells.
  const auto view_has_cells = [this] {
    const int first = page->table->rowAt(0);
    // rowAt gives -1 when the viewport reaches below the last row; the last row of the table is
    // taken in its place.
    const int last = page->table->rowAt(page->table->viewport()->height() - 1);
    return page->table->cellWidget(first, gui::COL_PATTERN) &&
           page->table->cellWidget(last >= 0 ? last : page->row_count() - 1, gui::COL_TRIGGER2);
  };
  // Set while the page has never been shown: showing it brings its view's rows their cells.
  set_block_strip(14, 1);
  page->set_entries(entries);
  page->show();
  QApplication::processEvents();
  EXPECT_TRUE(view_has_cells());
  // With 400 rows, a bound of 60 means that cells are made for the view and its surroundings and
  // not for the whole table.
  EXPECT_LT(rows_with_cells(), 60);

  // The full array raises the short rows, with cells or not, and announces it as an edit.
  QSignalSpy changed(page.get(), &LUTSequenceEditor::content_changed);
  page->block_count_spin->setValue(15);
  EXPECT_EQ(page->block_start_spin->value(), 0);
  EXPECT_GE(changed.count(), 1);
  // The expectation follows the raise from 30 to 105 µs, for rows that have no cell widgets at
  // this moment as well.
  for (size_t i = 0; i < entries.size(); i += 7) entries[i].exposure_us = 105;

  // Tab walks the cells on into rows below the first view, focusing each cell as it comes.
  page->table->setCurrentCell(0, gui::COL_PATTERN);
  // The focus moves with each key, so the receiver is looked up again every time. Ten of the
  // thirteen columns are shown, so 200 steps lead roughly twenty rows down.
  for (int i = 0; i < 200; ++i) QTest::keyClick(page->focusWidget(), Qt::Key_Tab);
  ASSERT_GT(page->table->currentRow(), 15);
  QWidget* current =
      page->table->cellWidget(page->table->currentRow(), page->table->currentColumn());
  ASSERT_NE(current, nullptr);
  // The focus may rest on the cell widget or on a part inside it, such as the line edit of a spin
  // box.
  EXPECT_TRUE(current == page->focusWidget() || current->isAncestorOf(page->focusWidget()));

  // Scrolled through from the top and back: the rows in view always have their cells, and rows
  // far from the view give theirs back.
  QScrollBar* bar = page->table->verticalScrollBar();
  for (int value = 0; value <= bar->maximum(); value += 3) {
    // No events are processed between scrolling and checking: the cells have to exist as soon as
    // the new position is set.
    bar->setValue(value);
    EXPECT_TRUE(view_has_cells()) << value;
  }
  EXPECT_LT(rows_with_cells(), 60);
  bar->setValue(0);
  EXPECT_TRUE(view_has_cells());
  EXPECT_LT(rows_with_cells(), 60);
  // Cells given back while scrolling are deleted here, so that the comparison below works with the
  // widgets now belonging to the rows.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  for (int r = 0; r < 400; ++r) {
    // Reading a row creates its missing cells, so this loop checks the late-made ones in all 400
    // rows against the records, including the exposures raised earlier.
    EXPECT_EQ(fields_shown(*page, r), entries[static_cast<size_t>(r)].fields()) << "row " << r;
    EXPECT_EQ(spin(r, gui::COL_EXPOSURE_US)->minimum(),
              minimum_exposure_us(entries[static_cast<size_t>(r)].bit_depth))
        << "row " << r;
  }

  // A cell made late takes edits into its own row.
  spin(371, gui::COL_DARK_US)->setValue(123);
  EXPECT_EQ(page->get_entries()[371].dark_time_us, 123);
}

TEST_F(SequencePageTest, SetEntriesMapsCellsAndRefusesMoreThanFourHundredRows) {
  // Beyond the names, below the minimum, and fields the table has no cells for.
  PatternLUTEntry entry = row(0, 105);
  // The fields are changed on the finished entry. Index 7 is held to the last of three names, 2,
  // and 20 µs is raised to the 1-bit minimum of 105.
  entry.pattern_index = 7;
  entry.exposure_us = 20;
  entry.led_select = LEDChannel::RED | LEDChannel::GREEN;
  entry.disable_trigger2 = true;
  entry.external_light_percent = 12.5;
  entry.insert_black_frame = entry.buffer_swap = entry.trigger_out_1 = true;
  page->set_entries({entry});
  EXPECT_EQ(combo(0, gui::COL_PATTERN)->currentIndex(), 2);
  EXPECT_EQ(spin(0, gui::COL_EXPOSURE_US)->value(), 105);
  EXPECT_EQ(combo(0, gui::COL_LED)->currentText(), QStringLiteral("绿+红"));
  EXPECT_FALSE(check(0, gui::COL_TRIGGER2)->isChecked());
  EXPECT_DOUBLE_EQ(page->_require_double_spin(0, gui::COL_LIGHT_PERCENT)->value(), 12.5);
  const PatternLUTEntry back = page->get_entries().at(0);
  EXPECT_EQ(back.external_light_percent, 12.5);
  // The table has no cells for these three fields, so their values do not survive a trip through
  // the page and read back as false.
  EXPECT_FALSE(back.insert_black_frame || back.buffer_swap || back.trigger_out_1);

  QSignalSpy changed(page.get(), &LUTSequenceEditor::content_changed);
  try {
    // One entry too many is refused before the table is touched: the earlier row stays and no edit
    // is announced.
    page->set_entries(std::vector<PatternLUTEntry>(401, row(0, 1000)));
    ADD_FAILURE() << "401 entries accepted";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Experiment sequence contains 401 entries; DLP6500 maximum is 400");
  }
  EXPECT_EQ(page->row_count(), 1);
  EXPECT_EQ(changed.count(), 0);

  page->clear_all_rows();
  EXPECT_EQ(changed.count(), 1);
  // Clearing a table that is already empty is not an edit, so the count stays at one.
  page->clear_all_rows();
  EXPECT_EQ(changed.count(), 1);
}

TEST_F(SequencePageTest, UploadCheckAccumulatesItsIssuesInOrder) {
  // Each case states the page's three inputs, the number of patterns that exist at upload, and the
  // full list of messages expected. That number is independent of the page's three names.
  struct Case {
    const char* name;
    std::vector<PatternLUTEntry> entries;
    int pattern_count;
    IntensityOutputConfig intensity;
    std::optional<DmdBlockLoadConfig> block_load;  // none: all 15 blocks
    QStringList issues;
  };
  IntensityOutputConfig pwm8;
  pwm8.mode = IntensityOutputMode::TEMPORAL_PWM;
  IntensityOutputConfig halftone;
  halftone.mode = IntensityOutputMode::SPATIAL_HALFTONE;
  const DmdBlockLoadConfig strip(true, 2, 5);
  const auto text = [](const char* utf8) { return QString::fromUtf8(utf8); };
  // The single-fault cases come first and the last one joins three faults, which fixes the order
  // of the messages: missing patterns, then mixed trigger edges, then the PWM exposure.
  const std::vector<Case> cases = {
      {"valid", {row(0, 50000), row(1, 50000)}, 2, {}, {}, {}},
      {"missing pattern",
       {row(0, 50000), row(2, 50000), row(1, 50000)},
       2,
       {},
       {},
       {text("第 2 帧引用了不存在的图案")}},
      {"mixed edges",
       {row(0, 50000, 1, TriggerType::EXTERNAL_POSITIVE),
        row(0, 50000, 1, TriggerType::EXTERNAL_NEGATIVE)},
       1,
       {},
       {},
       {text("同一序列不能混用外部上升沿和下降沿；TRIG_IN_1边沿是设备全局配置")}},
      {"falling only",
       {row(0, 50000, 1, TriggerType::EXTERNAL_NEGATIVE),
        row(0, 50000, 1, TriggerType::EXTERNAL_NEGATIVE)},
       1,
       {},
       {},
       {}},
      {"pwm too short",
       {row(0, 500)},
       1,
       pwm8,
       {},
       {text("8 槽时间 PWM 至少需要 840 μs 曝光（DLP6500 每个 1-bit 子帧至少 105 μs），当前为 500 "
             "μs")}},
      {"reduced strip with 8-bit rows",
       {row(0, 5000, 8), row(0, 5000, 1), row(0, 5000, 8)},
       1,
       {},
       strip,
       {text("DMD部分活动块只适用于1-bit物理图案；第1、3帧不是1-bit")}},
      {"halftone plays 1-bit copies in a reduced strip",
       {row(0, 5000, 8), row(0, 5000, 1)},
       1,
       halftone,
       strip,
       {}},
      {"everything at once",
       {row(3, 50000, 1, TriggerType::EXTERNAL_POSITIVE),
        row(0, 500, 1, TriggerType::EXTERNAL_NEGATIVE)},
       1,
       pwm8,
       {},
       {text("第 1 帧引用了不存在的图案"),
        text("同一序列不能混用外部上升沿和下降沿；TRIG_IN_1边沿是设备全局配置"),
        text("8 槽时间 PWM 至少需要 840 μs 曝光（DLP6500 每个 1-bit 子帧至少 105 μs），当前为 500 "
             "μs")}},
  };
  for (const Case& c : cases) {
    // Block range and strategy are set for each case, defaults included, so nothing carries over
    // from the case before. They precede the rows, whose minimum exposure depends on the block
    // range.
    page->set_block_load_config(c.block_load.value_or(DmdBlockLoadConfig()));
    page->set_intensity_config(c.intensity);
    page->set_entries(c.entries);
    // In the last case the row asks for pattern 3, and the table holds it to index 2. With one
    // existing pattern that is still missing, so the message is the same. The 500 µs row then
    // fails against 8 * 105 = 840.
    EXPECT_EQ(page->validate_for_upload(c.pattern_count), c.issues) << c.name;
  }
  page->clear_all_rows();
  EXPECT_EQ(page->validate_for_upload(3), QStringList{QStringLiteral("序列没有帧")});
}

TEST_F(GuiTest, WithoutPatternsARowPointsAtNothing) {
  LUTSequenceEditor page;
  page._on_add_row();
  // An empty combo has no current item, yet the entry still needs an index and reports 0. The
  // upload check catches it, since index 0 does not exist among zero patterns.
  EXPECT_EQ(page._require_combo(0, gui::COL_PATTERN)->count(), 0);
  EXPECT_EQ(page.get_entries().at(0).pattern_index, 0);
  EXPECT_EQ(page.validate_for_upload(0), QStringList{QStringLiteral("第 1 帧引用了不存在的图案")});
  EXPECT_TRUE(page.pattern_indices_in_view().isEmpty());
}

TEST_F(SequencePageTest, PeriodWarningsNameTheRowsLongerThanThePeriod) {
  // Row 1 is timed internally, so its 90,000 µs are not measured against the external period. Row
  // 0 needs 50,000 + 1,000 = 51,000 µs.
  page->set_entries({row(0, 50000, 1, TriggerType::EXTERNAL_POSITIVE, 1000),
                     row(1, 90000, 1, TriggerType::INTERNAL, 0)});
  QLabel* label = page->period_warning_label;
  EXPECT_TRUE(page->validate_external_trigger_period().isEmpty());
  EXPECT_FALSE(label->isVisibleTo(page.get()));

  // A period exactly as long as the row needs is accepted; one microsecond less brings the
  // warning.
  page->set_external_trigger_period_us(51000);
  EXPECT_TRUE(page->validate_external_trigger_period().isEmpty());
  EXPECT_FALSE(label->isVisibleTo(page.get()));

  QSignalSpy changed(page.get(), &LUTSequenceEditor::content_changed);
  page->set_external_trigger_period_us(50999);
  EXPECT_EQ(changed.count(), 1);
  const QString warning = QStringLiteral(
      "外部触发预计周期 50999 μs 短于第1帧所需周期 51000 μs（曝光 50000 μs + 暗时间 1000 μs）；"
      "可能丢失触发或发生时序错位");
  EXPECT_EQ(page->validate_external_trigger_period(), QStringList{warning});
  EXPECT_TRUE(label->isVisibleTo(page.get()));
  EXPECT_EQ(label->text(), QStringLiteral("⚠ ") + warning);
  // The given entries are checked, not the table's.
  EXPECT_TRUE(
      page->validate_external_trigger_period({row(0, 1000, 1, TriggerType::EXTERNAL_NEGATIVE)})
          .isEmpty());

  // The two values lie just outside the range, below 0 and above the largest 32-bit signed number.
  // Each is refused, and the period set before remains.
  for (std::int64_t bad : {-1LL, 2147483648LL}) {
    try {
      page->set_external_trigger_period_us(bad);
      ADD_FAILURE() << bad;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "外部触发预计周期必须为0～2147483647 μs");
    }
  }
  EXPECT_EQ(page->get_external_trigger_period_us(), 50999);
  // An empty optional switches the check off, the same as 0.
  page->set_external_trigger_period_us(std::nullopt);
  EXPECT_EQ(page->get_external_trigger_period_us(), 0);
  EXPECT_FALSE(label->isVisibleTo(page.get()));

  // Typing reaches the value only on Enter.
  page->set_external_trigger_period_us(0);
  changed.clear();
  auto* field = page->period_spin->findChild<QLineEdit*>();
  ASSERT_NE(field, nullptr);
  page->period_spin->setFocus();
  // The field shows a text for 0 rather than a bare number, so it is selected first and the typed
  // digits replace it.
  field->selectAll();
  QTest::keyClicks(field, QStringLiteral("40000"));
  // Five digits typed have not yet changed the period or announced anything. Enter commits the
  // number as one edit.
  EXPECT_EQ(page->get_external_trigger_period_us(), 0);
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(page->get_external_trigger_period_us(), 40000);
  EXPECT_EQ(changed.count(), 1);
}

TEST_F(SequencePageTest, SetEntriesAnnouncesEveryChangeThenShowsTheRowsOnceInPlace) {
  QSignalSpy changed(page.get(), &LUTSequenceEditor::content_changed);
  QSignalSpy applied(page.get(), &LUTSequenceEditor::rows_applied);
  std::vector<bool> filling_at_change;
  std::vector<bool> filling_at_applied;
  // Both listeners note whether the page is still filling at the moment of the signal, which could
  // not be found out after set_entries has returned.
  QObject::connect(page.get(), &LUTSequenceEditor::content_changed, page.get(),
                   [&] { filling_at_change.push_back(page->filling_rows()); });
  QObject::connect(page.get(), &LUTSequenceEditor::rows_applied, page.get(),
                   [&] { filling_at_applied.push_back(page->filling_rows()); });

  // An empty table left empty announces nothing.
  page->set_entries({});
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(applied.count(), 0);

  page->set_entries(
      {row(0, 50000), row(2, 1000, 1, TriggerType::EXTERNAL_POSITIVE), row(1, 5000, 8)});
  EXPECT_GE(changed.count(), 3);
  // The expected vector takes its length from the recorded one, so this says that each change came
  // during filling, whatever their number.
  EXPECT_EQ(filling_at_change, std::vector<bool>(filling_at_change.size(), true));
  // Exactly one entry, and it is false: the rows are reported as applied once, after filling has
  // ended. A listener that wants the finished rows can wait for this signal.
  EXPECT_EQ(filling_at_applied, std::vector<bool>{false});
  EXPECT_FALSE(page->filling_rows());
  // Every line the changes rebuild shows the final rows.
  EXPECT_EQ(page->summary_label->text(),
            QStringLiteral("3/400 帧（逻辑）· 周期 56.000 ms · 物理帧 3/400 · 唯一位平面 10/400"));
  ASSERT_EQ(page->preview_strip->frame_count(), 3);
  EXPECT_EQ(page->preview_strip->card(1)->title_label()->text(),
            QStringLiteral("帧 2 · ") + page->pattern_names()[2]);
  EXPECT_EQ(page->preview_strip->card(2)->timing_label()->text(),
            QStringLiteral("曝光 5 ms · 暗场 0 μs"));
  EXPECT_EQ(page->table->currentRow(), 2);
  EXPECT_EQ(row_buttons(), (std::array<bool, 5>{true, true, true, true, false}));
  // 900 µs is shorter than the 1,000 µs of the externally triggered row, so a warning stands
  // before the rows are replaced.
  page->set_external_trigger_period_us(900);
  EXPECT_TRUE(page->period_warning_label->isVisibleTo(page.get()));

  // Replacing rows by fewer: the strip and the warning follow the new rows.
  page->set_entries({row(1, 3000)});
  EXPECT_EQ(applied.count(), 2);
  ASSERT_EQ(page->preview_strip->frame_count(), 1);
  EXPECT_EQ(page->preview_strip->card(0)->title_label()->text(),
            QStringLiteral("帧 1 · ") + page->pattern_names()[1]);
  EXPECT_FALSE(page->period_warning_label->isVisibleTo(page.get()));

  // Emptying a filled table counts as applying rows, in contrast to the empty call at the start.
  page->set_entries({});
  EXPECT_EQ(applied.count(), 3);
  EXPECT_EQ(page->summary_label->text(), QStringLiteral("尚未添加帧 · 点击“+ 添加帧”开始编排"));
  EXPECT_EQ(page->preview_strip->frame_count(), 0);
}

TEST_F(SequencePageTest, SummaryLineCountsFramesCycleAndCapacity) {
  EXPECT_EQ(page->summary_label->text(), QStringLiteral("尚未添加帧 · 点击“+ 添加帧”开始编排"));
  // Pattern 0 is used twice but its bit plane is counted once, so three frames need two planes.
  page->set_entries({row(0, 50000), row(1, 50000), row(0, 50000)});
  EXPECT_EQ(page->summary_label->text(),
            QStringLiteral("3/400 帧（逻辑）· 周期 150.000 ms · 物理帧 3/400 · 唯一位平面 2/400"));

  // The longest exposure and dark time check the sum and the digit grouping: 2 * 16,777,215 +
  // 1,234 = 33,555,664 µs. The planes are 8 for the first pattern and 1 for the second.
  page->set_entries({row(0, 16777215, 8, TriggerType::INTERNAL, 16777215), row(1, 1234, 1)});
  EXPECT_EQ(
      page->summary_label->text(),
      QStringLiteral("2/400 帧（逻辑）· 周期 33,555.664 ms · 物理帧 2/400 · 唯一位平面 9/400"));

  IntensityOutputConfig pwm16;
  pwm16.mode = IntensityOutputMode::TEMPORAL_PWM;
  pwm16.pwm_slots = 16;
  // Sixteen slots of 105 µs need 1,680 µs. Row 0 with 2,000 passes and row 1 with 1,000 does not,
  // so the line gives the reason in place of the physical frame and plane counts.
  page->set_entries({row(0, 2000), row(1, 1000)});
  page->set_intensity_config(pwm16);
  EXPECT_TRUE(page->pwm_slots_combo->isVisibleTo(page.get()));
  EXPECT_FALSE(page->halftone_combo->isVisibleTo(page.get()));
  EXPECT_EQ(page->intensity_hint_label->text(),
            QStringLiteral("时间 PWM 将每个逻辑帧展开为 16 个 1-bit 子帧，可表达 17 个占空比等级；"
                           "每个逻辑曝光至少 1680 μs（每槽105 μs）。触发/相机/DAQ "
                           "标记仅绑定第一个子帧，暗时间绑定最后一个子帧。"));
  EXPECT_EQ(page->summary_label->text(),
            QStringLiteral("2/400 帧（逻辑）· 周期 3.000 ms · 预检：16 槽时间 PWM 至少需要 1680 μs "
                           "曝光（DLP6500 每个 1-bit 子帧至少 105 μs），当前为 1000 μs"));
}

TEST_F(SequencePageTest, StrategyComesFromTheCombosAndEverySetterNotifiesOnce) {
  QSignalSpy changed(page.get(), &LUTSequenceEditor::content_changed);
  // Setting the strategy that is already in force still announces an edit, so a caller that wants
  // silence has to compare first.
  page->set_intensity_config(IntensityOutputConfig());
  EXPECT_EQ(changed.count(), 1);

  page->intensity_mode_combo->setCurrentIndex(1);
  EXPECT_EQ(changed.count(), 2);
  EXPECT_TRUE(page->halftone_combo->isVisibleTo(page.get()));
  EXPECT_FALSE(page->pwm_strategy_combo->isVisibleTo(page.get()));
  EXPECT_TRUE(
      page->intensity_hint_label->text().startsWith(QStringLiteral("空间半色调把每个灰度图案")));

  // A mapping with text values is accepted like the typed configuration. Four fields change, but
  // listeners hear of it once.
  page->set_intensity_config(support::Value(Map{{"mode", "temporal_pwm"},
                                                {"halftone_algorithm", "floyd_steinberg"},
                                                {"pwm_slots", 2},
                                                {"pwm_strategy", "front_loaded"}}));
  EXPECT_EQ(changed.count(), 3);
  IntensityOutputConfig expected;
  expected.mode = IntensityOutputMode::TEMPORAL_PWM;
  expected.halftone_algorithm = HalftoneAlgorithm::FLOYD_STEINBERG;
  expected.pwm_slots = 2;
  expected.pwm_strategy = TemporalPWMStrategy::FRONT_LOADED;
  EXPECT_EQ(page->get_intensity_config(), expected);
  EXPECT_EQ(page->pwm_slots_combo->currentText(), QStringLiteral("2 槽（3 级）"));

  // Both a slot count that is not on offer and an unknown mode are refused before a combo is
  // changed, so the former strategy remains and no edit is announced.
  EXPECT_THROW(page->set_intensity_config(support::Value(Map{{"pwm_slots", 3}})), ValueError);
  EXPECT_THROW(page->set_intensity_config(support::Value(Map{{"mode", "grey"}})), ValueError);
  EXPECT_EQ(page->get_intensity_config(), expected);
  EXPECT_EQ(changed.count(), 3);
  // An empty value is not an error here; it brings back the default strategy.
  page->set_intensity_config(support::Value());
  EXPECT_EQ(page->get_intensity_config(), IntensityOutputConfig());
}

TEST_F(SequencePageTest, BlockStartAndCountStayWithinTheArrayWithOneNotification) {
  page->set_block_load_expert_available(true);
  QSignalSpy minimum(page.get(), &LUTSequenceEditor::block_load_changed);
  page->block_load_enable_check->setChecked(true);
  // Ticking the box alone does not narrow the array: with start 0 and 15 blocks the target still
  // covers it fully, so no warning appears and the minimum stays 105 µs.
  EXPECT_FALSE(page->get_block_load_config().reduced());
  EXPECT_FALSE(page->block_load_warning_label->isVisibleTo(page.get()));
  EXPECT_EQ(page->block_load_summary_label->text(),
            QStringLiteral("GUI目标配置：起始块0，活动块数15；安全默认使用全部15块、1920×1080、"
                           "2,073,600个活动微镜；1-bit最小曝光/触发延时105 μs。"));
  ASSERT_EQ(minimum.count(), 1);
  // Taking the signal out empties the spy, so the count of one further down belongs to the next
  // change.
  EXPECT_EQ(minimum.takeFirst().at(0).toInt(), 105);

  QSignalSpy changed(page.get(), &LUTSequenceEditor::content_changed);
  page->block_start_spin->setValue(10);
  // Start 10 leaves room for 15 - 10 = 5 blocks, and the count follows. Two fields change, but one
  // edit and one new minimum are announced.
  EXPECT_EQ(page->block_count_spin->value(), 5);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(minimum.count(), 1);
  page->block_start_spin->setValue(0);
  page->block_count_spin->setValue(15);
  // Start 8 pulls the count down to 7. Asking for 12 blocks then moves the start to 15 - 12 = 3:
  // the field edited last keeps its value and the other gives way.
  page->block_start_spin->setValue(8);
  changed.clear();
  page->block_count_spin->setValue(12);
  EXPECT_EQ(page->block_start_spin->value(), 3);
  EXPECT_EQ(changed.count(), 1);

  page->block_start_spin->setValue(2);
  page->block_count_spin->setValue(5);
  EXPECT_EQ(page->get_block_load_config(), DmdBlockLoadConfig(true, 2, 5));
  EXPECT_TRUE(page->block_load_warning_label->isVisibleTo(page.get()));
  // The array has 1080 / 15 = 72 rows to a block. Start 2 is row 144, and five blocks are 360
  // rows, ending at 503; 1920 * 360 gives 691,200 mirrors.
  EXPECT_EQ(page->block_load_summary_label->text(),
            QStringLiteral("GUI目标配置：起始块 2，活动块数 5；物理有效区为DMD行 144～503 "
                           "（1920×360，691,200个活动微镜）；1-bit最小曝光/触发延时 48 μs。"
                           "序列预览会将有效区外显示为黑色。"));
  EXPECT_EQ(minimum.last().at(0).toInt(), 48);

  QSignalSpy applied(page.get(), &LUTSequenceEditor::block_load_apply_requested);
  QSignalSpy read(page.get(), &LUTSequenceEditor::block_load_read_requested);
  // The device buttons are disabled until they are released, and a disabled button would ignore
  // the clicks below.
  page->set_block_load_actions_enabled(true);
  QTest::mouseClick(page->block_load_apply_btn, Qt::LeftButton);
  QTest::mouseClick(page->block_load_read_btn, Qt::LeftButton);
  ASSERT_EQ(applied.count(), 1);
  // The request carries the target itself, so the receiver need not read it back from the page.
  EXPECT_EQ(applied.at(0).at(0).value<DmdBlockLoadConfig>(), DmdBlockLoadConfig(true, 2, 5));
  EXPECT_EQ(read.count(), 1);
}

TEST_F(SequencePageTest, BlockLoadBoxVisibilityAndEnablingFollowExpertModeAndTarget) {
  const auto state = [&] {
    // The order is box shown, enable box usable, start usable, apply shown, apply usable, read
    // usable.
    return std::array<bool, 6>{page->block_load_box->isVisibleTo(page.get()),
                               page->block_load_enable_check->isEnabled(),
                               page->block_start_spin->isEnabled(),
                               page->block_load_apply_btn->isVisibleTo(page.get()),
                               page->block_load_apply_btn->isEnabled(),
                               page->block_load_read_btn->isEnabled()};
  };
  EXPECT_EQ(state(), (std::array<bool, 6>{false, false, false, false, false, false}));
  page->set_block_load_expert_available(true);
  // Expert access shows the box and the apply button, but the start field waits for the enable box
  // and the device buttons wait for their own release.
  EXPECT_EQ(state(), (std::array<bool, 6>{true, true, false, true, false, false}));
  page->set_block_load_actions_enabled(true);
  page->block_load_enable_check->setChecked(true);
  EXPECT_EQ(state(), (std::array<bool, 6>{true, true, true, true, true, true}));

  // Below the expert level a reduced target stays in sight, locked, without device buttons.
  QSignalSpy changed(page.get(), &LUTSequenceEditor::content_changed);
  page->set_block_load_expert_available(false);
  page->set_block_load_config(
      support::Value(Map{{"enabled", true}, {"start_block", 14}, {"block_count", 1}}));
  // Unlike an edit in the fields, setting the target from code does not announce a change, and
  // neither does changing the access.
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(state(), (std::array<bool, 6>{true, false, false, false, false, false}));
  EXPECT_TRUE(page->block_load_warning_label->isVisibleTo(page.get()));
  // A target that covers the full array holds nothing a user below the expert level would need to
  // know, so the box disappears.
  page->set_block_load_config(DmdBlockLoadConfig());
  EXPECT_FALSE(page->block_load_box->isVisibleTo(page.get()));

  // A bad mapping changes nothing.
  EXPECT_THROW(page->set_block_load_config(
                   support::Value(Map{{"enabled", true}, {"start_block", 10}, {"block_count", 6}})),
               ValueError);
  EXPECT_EQ(page->get_block_load_config(), DmdBlockLoadConfig());
  EXPECT_EQ(changed.count(), 0);
}

TEST_F(SequencePageTest, DeviceReadBackIsComparedWithTheTargetOnEveryRefresh) {
  set_block_strip(2, 5);
  QLabel* label = page->block_load_device_label;
  page->set_device_block_load_status(Map{{"start_block", 0}, {"block_count", 15}});
  EXPECT_EQ(label->text(),
            QStringLiteral("⚠ 设备实际读回：起始块 0，活动块数 15，物理行 0～1079 "
                           "（1920×1080，2,073,600个活动微镜）；与GUI目标配置不一致。"));
  EXPECT_TRUE(label->styleSheet().contains(QStringLiteral("#b45309")));

  page->set_device_block_load_status(Map{{"start_block", 2}, {"block_count", 5}});
  EXPECT_EQ(label->text(), QStringLiteral("✓ 设备实际读回：起始块 2，活动块数 5，物理行 144～503 "
                                          "（1920×360，691,200个活动微镜）；与GUI目标配置一致。"));
  EXPECT_TRUE(label->styleSheet().contains(QStringLiteral("#15803d")));
  EXPECT_TRUE(label->styleSheet().contains(QStringLiteral("font-size: 11px")));

  // The page remembers the last read-back and compares it anew when the target changes. The device
  // still reports 5 blocks, the target now asks for 4, so the match becomes a warning without
  // another read.
  page->block_count_spin->setValue(4);
  EXPECT_TRUE(label->text().startsWith(QStringLiteral("⚠ 设备实际读回：起始块 2，活动块数 5")));

  page->set_device_block_load_status(std::nullopt, QStringLiteral("USB 超时"));
  EXPECT_EQ(label->text(), QStringLiteral("设备实际读回：失败 — USB 超时"));
  EXPECT_TRUE(label->styleSheet().contains(QStringLiteral("#b91c1c")));
  // After a failed read there is nothing to compare with, so changing the target must leave the
  // failure in sight and not replace it by an older result.
  page->block_count_spin->setValue(5);
  EXPECT_EQ(label->text(), QStringLiteral("设备实际读回：失败 — USB 超时"));
  page->set_device_block_load_status(DmdBlockLoadConfig(true, 2, 5));
  EXPECT_TRUE(label->text().startsWith(QStringLiteral("✓ ")));

  // A start of 15 lies outside the blocks 0 to 14. The bad report is refused and the last good
  // comparison stays on display.
  EXPECT_THROW(page->set_device_block_load_status(Map{{"start_block", 15}}), ValueError);
  EXPECT_TRUE(label->text().startsWith(QStringLiteral("✓ ")));
  // No value and no error text means that nothing has been read, in contrast to the failure above,
  // which came with a message.
  page->set_device_block_load_status(std::optional<Map>());
  EXPECT_EQ(label->text(), QStringLiteral("设备实际读回：未读取"));
}

TEST_F(SequencePageTest, PatternNamesRefillRowsWithoutAnEdit) {
  page->set_entries({row(2, 50000), row(1, 50000)});
  // The indexes come in ascending order, not in row order: the rows name pattern 2 first and then
  // 1.
  EXPECT_EQ(page->pattern_indices_in_view(), (QList<int>{1, 2}));
  EXPECT_TRUE(page->missing_pattern_preview_indices().isEmpty());
  const QString summary = page->summary_label->text();

  QSignalSpy changed(page.get(), &LUTSequenceEditor::content_changed);
  page->set_pattern_names({QStringLiteral("甲"), QStringLiteral("乙")});
  EXPECT_EQ(changed.count(), 0);
  // Pattern 2 no longer has a name, so its row falls back to the first pattern, while the row for
  // pattern 1 keeps its index and shows the new name.
  EXPECT_EQ(combo(0, gui::COL_PATTERN)->currentIndex(), 0);
  EXPECT_EQ(combo(1, gui::COL_PATTERN)->currentText(), QStringLiteral("乙"));
  EXPECT_EQ(page->pattern_preview_images().size(), 2u);
  EXPECT_FALSE(page->pattern_preview_images().contains(2));
  // The rows now name patterns 0 and 1 instead of 2 and 1. These are still two 1-bit patterns, so
  // the totals do not change.
  EXPECT_EQ(page->summary_label->text(), summary);
  EXPECT_EQ(page->preview_strip->card(0)->title_label()->text(), QStringLiteral("帧 1 · 甲"));

  // Thumbnails: other sizes are brought to 320 x 180, unknown indexes ignored, `replace` empties.
  page->set_pattern_preview_images(
      {{1, QImage(64, 64, QImage::Format_Grayscale8)}, {5, QImage(8, 8, QImage::Format_RGB32)}},
      true);
  ASSERT_EQ(page->pattern_preview_images().size(), 1u);
  EXPECT_EQ(page->pattern_preview_images().at(1).size(), QSize(320, 180));
  // The replacement brought an image for pattern 1 alone, so pattern 0, which row 0 now shows, is
  // reported as missing and its card is blank.
  EXPECT_EQ(page->missing_pattern_preview_indices(), QList<int>{0});
  EXPECT_TRUE(page->preview_strip->card(0)->display_image().isNull());
  EXPECT_EQ(changed.count(), 0);
}

TEST_F(SequencePageTest, SoftwareSteppingWrapsAndRestartsAfterAnyEdit) {
  add_rows(3);
  QSignalSpy requested(page.get(), &LUTSequenceEditor::next_hold_requested);
  // The page leaves this button disabled; it is enabled by hand here to test the stepping by
  // itself.
  page->next_hold_btn->setEnabled(true);
  QTest::mouseClick(page->next_hold_btn, Qt::LeftButton);
  EXPECT_EQ(requested.takeFirst().at(0).toInt(), 0);
  // A click asks for a frame but does not move the held one; that happens when set_held_frame
  // reports it. With the last of three frames held, the next request wraps to 0.
  page->set_held_frame(2);
  EXPECT_EQ(page->step_label->text(), QStringLiteral("当前保持：帧 3/3"));
  EXPECT_EQ(page->table->currentRow(), 2);
  EXPECT_TRUE(page->preview_strip->card(2)->is_selected());
  QTest::mouseClick(page->next_hold_btn, Qt::LeftButton);
  EXPECT_EQ(requested.takeFirst().at(0).toInt(), 0);
  page->set_held_frame(1);
  QTest::mouseClick(page->next_hold_btn, Qt::LeftButton);
  EXPECT_EQ(requested.takeFirst().at(0).toInt(), 2);

  // An edit makes the held position meaningless, so the label is reset and the next request starts
  // over at frame 0 instead of following frame 1.
  spin(0, gui::COL_DARK_US)->setValue(10);
  EXPECT_EQ(page->step_label->text(), QStringLiteral("软件单步：未开始"));
  QTest::mouseClick(page->next_hold_btn, Qt::LeftButton);
  EXPECT_EQ(requested.takeFirst().at(0).toInt(), 0);

  try {
    page->set_held_frame(3);
    ADD_FAILURE();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "held frame index must be 0..2, got 3");
  }
  page->clear_all_rows();
  // Without rows there is no frame to ask for, so even an enabled button sends no request.
  QTest::mouseClick(page->next_hold_btn, Qt::LeftButton);
  EXPECT_EQ(requested.count(), 0);
  EXPECT_THROW(page->set_held_frame(0), ValueError);
}

TEST_F(SequencePageTest, TheEditingLockHoldsWhileCardsSelectRows) {
  add_rows(4);
  page->show();
  page->set_editing_enabled(false);
  for (QWidget* widget : std::initializer_list<QWidget*>{
           page->table, spin(0, gui::COL_EXPOSURE_US), page->repeat_check, page->period_spin,
           page->intensity_mode_combo, page->block_load_box})
    EXPECT_FALSE(widget->isEnabled()) << widget->objectName().toStdString();
  EXPECT_EQ(row_buttons(), (std::array<bool, 5>{false, false, false, false, false}));

  // Cards stay clickable under the lock, so the sequence can still be looked through while it
  // cannot be changed.
  QTest::mouseClick(page->preview_strip->card(1)->activator(), Qt::LeftButton);
  EXPECT_EQ(page->table->currentRow(), 1);
  EXPECT_TRUE(page->preview_strip->card(1)->is_selected());
  // A new current row makes the page work out its row buttons again. The lock has to be taken into
  // account there, or selecting a card would enable them.
  EXPECT_EQ(row_buttons(), (std::array<bool, 5>{false, false, false, false, false}));
  page->set_held_frame(2);
  EXPECT_EQ(row_buttons(), (std::array<bool, 5>{false, false, false, false, false}));

  page->set_editing_enabled(true);
  EXPECT_TRUE(page->table->isEnabled());
  EXPECT_TRUE(spin(0, gui::COL_EXPOSURE_US)->isEnabled());
  // The held frame left row 2 of four current, a middle row, so unlocking enables both move
  // buttons.
  EXPECT_EQ(row_buttons(), (std::array<bool, 5>{true, true, true, true, true}));
}

TEST_F(SequencePageTest, RepeatIsAnEditAndTheOpticalLineTakesItsColour) {
  QSignalSpy changed(page.get(), &LUTSequenceEditor::content_changed);
  // The page already repeats, so this changes nothing and is not announced, unlike a strategy that
  // is set again.
  page->set_repeat(true);
  EXPECT_EQ(changed.count(), 0);
  page->set_repeat(false);
  EXPECT_FALSE(page->is_repeat());
  EXPECT_EQ(changed.count(), 1);
  page->set_optical_summary(QStringLiteral("光学剂量：超出"), true);
  EXPECT_EQ(page->optical_label->text(), QStringLiteral("光学剂量：超出"));
  EXPECT_TRUE(page->optical_label->styleSheet().contains(QStringLiteral("#b54708")));
}

TEST_F(SequencePageTest, TwelveRowsInPwmModeWithAReducedBlockLoad) {
  page->resize(1320, 1100);
  std::vector<PatternLUTEntry> entries;
  for (int i = 0; i < 12; ++i) {
    PatternLUTEntryFields fields = row(i % 3, 2000 + 500 * i, 1).fields();
    fields.dark_time_us = (i % 4) * 250;
    // Rows 4 and 9 are inverted. They show patterns 1 and 0, which adds two distinct images to the
    // three plain ones.
    fields.invert_pattern = i % 5 == 4;
    entries.emplace_back(fields);
  }
  page->set_block_load_expert_available(true);
  page->set_block_load_actions_enabled(true);
  // Nine blocks from start 2 cover rows 2 * 72 = 144 to 11 * 72 - 1 = 791.
  page->set_block_load_config(DmdBlockLoadConfig(true, 2, 9));
  page->set_entries(entries);
  IntensityOutputConfig pwm;
  pwm.mode = IntensityOutputMode::TEMPORAL_PWM;
  page->set_intensity_config(pwm);
  page->set_device_block_load_status(Map{{"start_block", 2}, {"block_count", 9}});
  page->set_external_trigger_period_us(0);
  select_row(3);
  EXPECT_EQ(page->preview_strip->frame_count(), 12);
  // The exposures add up to 57,000 µs and the dark times to 4,500, which makes 61.5 ms. Twelve
  // frames of eight slots give 96 physical frames.
  EXPECT_EQ(
      page->summary_label->text(),
      QStringLiteral("12/400 帧（逻辑）· 周期 61.500 ms · 物理帧 96/400 · 唯一位平面 40/400"));
  // Five (pattern, invert) pairs of eight slots each. Card 1 shows pattern 1 black above DMD row
  // 144 and below row 791.
  const QImage shown = page->preview_strip->card(0)->display_image();
  EXPECT_EQ(shown.pixel(0, 0), qRgb(0, 0, 0));
  EXPECT_EQ(shown.pixel(0, 179), qRgb(0, 0, 0));
  page->show();
  save_screenshot(*page, "sequence_page_pwm_block_load");
}

}  // namespace
}  // namespace dlpc900::testing::sequence_page_test

namespace dlpc900::testing::sequence_page_test {
namespace {

// The page inside the real window: the interface level decides the block-load box and the guide
// leads to the pattern editor. Running, stepping and the device read-back need the window's run
// and device work.
TEST_F(GuiTest, TheWindowsSequencePageFollowsTheLevelAndLeadsToThePatternEditor) {
  auto window = make_window();
  gui::LUTSequenceEditor* page = window->sequence;
  ASSERT_NE(page, nullptr);
  window->set_interface_level(gui::InterfaceLevel::EXPERT, false);
  EXPECT_TRUE(page->block_load_box->isVisibleTo(page));
  EXPECT_TRUE(page->block_load_apply_btn->isVisibleTo(page));
  EXPECT_TRUE(page->block_load_enable_check->isEnabled());
  window->set_interface_level(gui::InterfaceLevel::BASIC, false);
  // The target is still the full array, so the basic level has no reduced range to show and hides
  // the box.
  EXPECT_FALSE(page->block_load_box->isVisibleTo(page));

  // The page's own tab is opened first, so that finding the editor in front afterwards is the work
  // of the click.
  window->tabs->setCurrentWidget(page);
  QTest::mouseClick(page->guide_btn, Qt::LeftButton);
  EXPECT_EQ(window->tabs->currentWidget(), window->editor);
}

}  // namespace
}  // namespace dlpc900::testing::sequence_page_test
