// The waveform page with real widgets: cell edits through the table's editors, the editor commit
// (invalid waveforms, renames, generator metadata), the library buttons, the generator, pulse
// rows, preview clicks, file import and export, and project state; a PNG of the page.
#include "dlpc900/gui/waveform_tab.hpp"

#include <gtest/gtest.h>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <fstream>

#include "dlpc900/gui/pulse_table_model.hpp"
#include "dlpc900/gui/waveform_preview.hpp"
#include "dlpc900/gui/wheel_guards.hpp"
#include "gui_test_support.hpp"

namespace dlpc900::testing {
namespace {

using domain::AdvancedWaveform;
using domain::WaveformPulse;
using domain::WaveformTarget;
using gui::AdvancedWaveformTab;
using gui::PromptKind;
using gui::PulseTableModel;

AdvancedWaveform waveform(std::string id, std::string name, std::vector<WaveformPulse> pulses,
                          WaveformTarget target = WaveformTarget::EXTERNAL_LIGHT) {
  AdvancedWaveform w;
  w.waveform_id = std::move(id);
  w.name = std::move(name);
  w.target = target;
  w.pulses = std::move(pulses);
  w.generator = support::Map{{"type", "pulse_train"}, {"seed", 7}};
  return w;
}

QStringList library_names(const AdvancedWaveformTab& page) {
  QStringList names;
  for (int i = 0; i < page.library_list->count(); ++i) names << page.library_list->item(i)->text();
  return names;
}

class WaveformTabTest : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    page = std::make_unique<AdvancedWaveformTab>();
    page->resize(1100, 1300);
    page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get(), kHangTimeoutMs));
  }

  // Types `text` into the cell's editor, opened as an operator opens it: click, then F2.
  void edit_cell(int row, int column, const QString& text) {
    QTableView* table = page->pulse_table;
    const QModelIndex index = page->pulse_model->index(row, column);
    table->scrollTo(index);
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(index).center());
    QTest::keyClick(table, Qt::Key_F2);
    QWidget* editor = nullptr;
    for (QWidget* child : table->viewport()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      if (child->isVisible()) editor = child;
    ASSERT_NE(editor, nullptr) << "no editor opened for cell " << row << "," << column;
    QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(editor, text);
    QTest::keyClick(editor, Qt::Key_Return);
    // The delegate commits from a queued call; the closed editor then goes, so the next edit
    // finds only its own.
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  QString cell(int row, int column) const {
    return page->pulse_model->index(row, column).data().toString();
  }
  void rename(const QString& name) {
    page->name_edit->selectAll();
    page->name_edit->insert(name);
    QTest::keyClick(page->name_edit, Qt::Key_Return);
  }
  void click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

  std::unique_ptr<AdvancedWaveformTab> page;
};

TEST_F(WaveformTabTest, StartsWithOneDefaultWaveformAndItsSummary) {
  ASSERT_EQ(page->library().size(), 1u);
  const AdvancedWaveform& first = page->library()[0];
  EXPECT_EQ(first.name, "Waveform 1");
  EXPECT_EQ(first.waveform_id.size(), 32u);
  EXPECT_EQ(first.target, WaveformTarget::EXTERNAL_LIGHT);
  EXPECT_EQ(first.pulses.size(), 10u);
  EXPECT_EQ(library_names(*page), QStringList{QStringLiteral("Waveform 1")});
  EXPECT_EQ(page->name_edit->text(), QStringLiteral("Waveform 1"));
  EXPECT_EQ(page->pulse_model->rowCount(), 10);
  EXPECT_EQ(
      page->summary_label->text(),
      QStringLiteral("10 个脉冲 · 周期 19.000 ms · 重复 1 次 · 总时长 0.019 s · 随机脉宽 否 · "
                     "随机间隔 否 · SHA-256 ") +
          QString::fromStdString(domain::waveform_fingerprint(first).substr(0, 12)) +
          QStringLiteral("…"));
  EXPECT_EQ(page->target_combo->count(), 3);
  EXPECT_EQ(page->target_combo->itemData(2).toString(), QStringLiteral("ttl_gate"));
  EXPECT_EQ(page->seed_spin->maximum(), 2147483647);
  EXPECT_NE(dynamic_cast<gui::ClickArmedWheelSpinBox*>(page->repeat_spin), nullptr);
  save_screenshot(*page, "waveform_page");
}

TEST(WaveformSummary, GroupsThousandsAndTellsRandomWidthsAndIntervals) {
  struct Case {
    std::vector<WaveformPulse> pulses;
    std::int64_t repeat;
    const char* start;  // up to " · SHA-256"
  } cases[] = {
      // The first delay is the initial delay: two pulses never have a random interval.
      {{{5, 10, 100}, {900, 10, 100}},
       1,
       "2 个脉冲 · 周期 0.925 ms · 重复 1 次 · 总时长 0.000925 s · 随机脉宽 否 · 随机间隔 否"},
      {{{0, 10, 100}, {7, 10, 100}, {8, 10, 100}},
       3,
       "3 个脉冲 · 周期 0.045 ms · 重复 3 次 · 总时长 0.000135 s · 随机脉宽 否 · 随机间隔 是"},
      {{{0, 10, 100}, {7, 11, 100}, {7, 10, 100}},
       1,
       "3 个脉冲 · 周期 0.045 ms · 重复 1 次 · 总时长 4.5e-05 s · 随机脉宽 是 · 随机间隔 否"},
      {std::vector<WaveformPulse>(10000, {16777215, 16777215, 100}), 1000000,
       "10,000 个脉冲 · 周期 335,544,300.000 ms · 重复 1,000,000 次 · 总时长 3.35544e+11 s · "
       "随机脉宽 否 · 随机间隔 否"},
  };
  for (const Case& c : cases) {
    AdvancedWaveform w = waveform("id", "w", c.pulses);
    w.repeat_count = c.repeat;
    EXPECT_EQ(
        gui::waveform_summary(w).toStdString(),
        std::string(c.start) + " · SHA-256 " + domain::waveform_fingerprint(w).substr(0, 12) + "…");
  }
}

TEST_F(WaveformTabTest, RefusedCellEditsKeepTheCellAndAcceptedOnesMoveLaterPulses) {
  page->set_project_state(
      gui::AdvancedWaveformList{waveform("a", "A", {{100, 200, 100}, {300, 400, 100}})});
  QSignalSpy changed(page.get(), &AdvancedWaveformTab::content_changed);
  struct Case {
    int column;
    const char* text;
    bool accepted;
  } cases[] = {
      {PulseTableModel::WIDTH, "0", false},     {PulseTableModel::DELAY, "12.5", false},
      {PulseTableModel::DELAY, "abc", false},   {PulseTableModel::DELAY, "16777216", false},
      {PulseTableModel::AMPLITUDE, "50", true}, {PulseTableModel::DELAY, "150", true},
  };
  for (const Case& c : cases) {
    const QString before = cell(0, c.column);
    edit_cell(0, c.column, QString::fromUtf8(c.text));
    if (c.accepted)
      EXPECT_EQ(cell(0, c.column), QString::fromUtf8(c.text)) << c.text;
    else
      EXPECT_EQ(cell(0, c.column), before) << c.text;
  }
  EXPECT_EQ(changed.count(), 2);
  // Start and end of both rows follow the new delay.
  EXPECT_EQ(cell(0, PulseTableModel::START), QStringLiteral("150"));
  EXPECT_EQ(cell(0, PulseTableModel::END), QStringLiteral("350"));
  EXPECT_EQ(cell(1, PulseTableModel::START), QStringLiteral("650"));
  EXPECT_EQ(cell(1, PulseTableModel::END), QStringLiteral("1050"));
  EXPECT_EQ(page->library()[0].pulses[0], (WaveformPulse{150, 200, 50.0}));
  EXPECT_EQ(page->pulse_model->index(0, 0).data(Qt::TextAlignmentRole).value<Qt::Alignment>(),
            Qt::AlignCenter);
}

TEST_F(WaveformTabTest, AnInvalidWaveformStaysInTheEditorAndTheSaveKeepsTheLastValidOne) {
  page->target_combo->setCurrentIndex(2);  // TTL: the default amplitudes are all 100 %
  ASSERT_EQ(page->library()[0].target, WaveformTarget::TTL_GATE);
  const AdvancedWaveform valid = page->library()[0];

  QSignalSpy library_changes(page.get(), &AdvancedWaveformTab::waveforms_changed);
  edit_cell(0, PulseTableModel::AMPLITUDE, QStringLiteral("50"));
  EXPECT_EQ(cell(0, PulseTableModel::AMPLITUDE), QStringLiteral("50"));  // the table took it
  EXPECT_EQ(page->summary_label->text(), QStringLiteral("波形无效：TTL 波形幅值只能为 0% 或 100%"));
  EXPECT_TRUE(page->summary_label->styleSheet().contains(QStringLiteral("#b42318")));
  EXPECT_EQ(page->library()[0], valid);
  EXPECT_EQ(page->get_waveforms()[0], valid);
  EXPECT_EQ(page->get_project_state(), domain::waveforms_to_dict({valid}));
  EXPECT_EQ(library_changes.count(), 0);

  // Back to 100: the same waveform again, nothing announced.
  edit_cell(0, PulseTableModel::AMPLITUDE, QStringLiteral("100"));
  EXPECT_TRUE(page->summary_label->text().startsWith(QStringLiteral("10 个脉冲")));
  EXPECT_EQ(page->library()[0], valid);
  EXPECT_EQ(library_changes.count(), 0);
}

TEST_F(WaveformTabTest, ARenameKeepsTheGeneratorAndAPulseEditMakesItAManualEdit) {
  const AdvancedWaveform original = page->library()[0];
  QSignalSpy library_changes(page.get(), &AdvancedWaveformTab::waveforms_changed);
  QSignalSpy changed(page.get(), &AdvancedWaveformTab::content_changed);

  rename(QStringLiteral("  光刺激  "));
  EXPECT_EQ(page->library()[0].name, "光刺激");
  EXPECT_EQ(page->library()[0].generator, original.generator);
  EXPECT_EQ(page->library_list->item(0)->text(), QStringLiteral("光刺激"));
  ASSERT_EQ(library_changes.count(), 1);
  EXPECT_EQ(library_changes[0][0].value<gui::AdvancedWaveformList>(), page->library());
  EXPECT_EQ(changed.count(), 1);

  rename(QStringLiteral("   "));  // blank keeps the old name
  EXPECT_EQ(page->library()[0].name, "光刺激");

  const QString hash_before = page->summary_label->text().section(QStringLiteral("SHA-256 "), 1);
  edit_cell(3, PulseTableModel::WIDTH, QStringLiteral("1500"));
  EXPECT_EQ(page->library()[0].generator, (support::Map{{"type", "manual_edit"}}));
  EXPECT_EQ(page->library()[0].waveform_id, original.waveform_id);
  EXPECT_NE(page->summary_label->text().section(QStringLiteral("SHA-256 "), 1), hash_before);
  EXPECT_TRUE(page->summary_label->text().contains(QStringLiteral("随机脉宽 是")));
}

TEST_F(WaveformTabTest, NewCopyAndDeleteKeepTheEditorOnTheRightWaveform) {
  QSignalSpy library_changes(page.get(), &AdvancedWaveformTab::waveforms_changed);
  click(page->new_btn);
  click(page->copy_btn);
  EXPECT_EQ(library_names(*page), (QStringList{"Waveform 1", "Waveform 2", "Waveform 2 Copy"}));
  EXPECT_EQ(page->current_row(), 2);
  EXPECT_NE(page->library()[2].waveform_id, page->library()[1].waveform_id);
  EXPECT_EQ(page->library()[2].pulses, page->library()[1].pulses);
  EXPECT_EQ(library_changes.count(), 2);

  // In the middle: the next one moves up into the editor.
  page->library_list->setCurrentRow(1);
  EXPECT_EQ(page->name_edit->text(), QStringLiteral("Waveform 2"));
  click(page->delete_btn);
  EXPECT_EQ(library_names(*page), (QStringList{"Waveform 1", "Waveform 2 Copy"}));
  EXPECT_EQ(page->name_edit->text(), QStringLiteral("Waveform 2 Copy"));
  // At the end: the new last one.
  click(page->delete_btn);
  EXPECT_EQ(page->current_row(), 0);
  EXPECT_EQ(page->name_edit->text(), QStringLiteral("Waveform 1"));
  // The only one: nothing left to show, and nothing to copy, generate or export.
  click(page->delete_btn);
  EXPECT_TRUE(page->library().empty());
  EXPECT_EQ(page->pulse_model->rowCount(), 0);
  EXPECT_FALSE(page->preview->waveform().has_value());
  EXPECT_EQ(page->summary_label->text(), QStringLiteral("尚未创建高级波形"));
  EXPECT_EQ(library_changes.count(), 5);
  ScriptedPrompts prompts;  // any prompt would fail the test
  for (QPushButton* b : {page->copy_btn, page->generate_btn, page->export_csv_btn,
                         page->export_awf_btn, page->delete_btn})
    click(b);
  EXPECT_TRUE(page->library().empty());
  EXPECT_EQ(library_changes.count(), 5);
}

TEST_F(WaveformTabTest, ACopyNameStaysWithinTheNameLimit) {
  const std::string long_name(256, 'n');
  page->set_project_state(gui::AdvancedWaveformList{waveform("a", long_name, {{0, 10, 100}})});
  click(page->copy_btn);
  ASSERT_EQ(page->library().size(), 2u);
  EXPECT_EQ(page->library()[1].name, std::string(251, 'n') + " Copy");
  EXPECT_NO_THROW(page->get_project_state());
}

TEST_F(WaveformTabTest, TheGeneratorReplacesTheWaveformUnderItsIdOrWarns) {
  const std::string id = page->library()[0].waveform_id;
  page->target_combo->setCurrentIndex(1);
  page->pulse_count_spin->setValue(5);
  page->width_min_spin->setValue(100);
  page->width_max_spin->setValue(900);
  page->seed_spin->setValue(42);
  click(page->generate_btn);
  const AdvancedWaveform generated = page->library()[0];
  EXPECT_EQ(generated,
            domain::generate_pulse_train(
                id, "Waveform 1", WaveformTarget::DAQ_ANALOG,
                {.pulse_count = 5, .width_min_us = 100, .width_max_us = 900, .seed = 42}));
  EXPECT_EQ(page->pulse_model->rowCount(), 5);

  struct Refusal {
    std::function<void()> set;
    const char* text;
  } refusals[] = {
      {[&] { page->width_min_spin->setValue(1000); }, "随机脉宽范围无效"},
      {[&] {
         page->width_min_spin->setValue(100);
         page->amplitude_spin->setValue(50);
         page->target_combo->setCurrentIndex(2);
       },
       "TTL 波形幅值只能为 0% 或 100%"},
  };
  for (const Refusal& r : refusals) {
    r.set();
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("波形生成失败"));
    click(page->generate_btn);
    ASSERT_EQ(prompts.records().size(), 1u);
    EXPECT_EQ(prompts.records()[0].text, QString::fromUtf8(r.text));
    EXPECT_EQ(page->library()[0].pulses, generated.pulses);
  }
  // The generator inputs are never loaded from a waveform.
  click(page->new_btn);
  EXPECT_EQ(page->pulse_count_spin->value(), 5);
  EXPECT_EQ(page->seed_spin->value(), 42);
}

TEST_F(WaveformTabTest, PulseRowButtonsSelectTheRowTheyLeave) {
  page->set_project_state(
      gui::AdvancedWaveformList{waveform("a", "A", {{0, 10, 100}, {0, 20, 100}, {0, 30, 100}})});
  auto widths = [&] {
    std::vector<std::int64_t> out;
    for (const auto& p : page->library()[0].pulses) out.push_back(p.width_us);
    return out;
  };
  auto current = [&] { return page->pulse_table->currentIndex().row(); };

  click(page->add_pulse_btn);
  EXPECT_EQ(widths(), (std::vector<std::int64_t>{10, 20, 30, 1000}));
  EXPECT_EQ(current(), 3);
  EXPECT_EQ(page->preview->selected_pulse(), 3);
  click(page->move_up_btn);
  EXPECT_EQ(widths(), (std::vector<std::int64_t>{10, 20, 1000, 30}));
  EXPECT_EQ(current(), 2);
  page->pulse_table->selectRow(0);
  click(page->move_up_btn);  // at the top nothing moves
  EXPECT_EQ(widths(), (std::vector<std::int64_t>{10, 20, 1000, 30}));
  click(page->move_down_btn);
  EXPECT_EQ(widths(), (std::vector<std::int64_t>{20, 10, 1000, 30}));
  page->pulse_table->selectRow(3);
  click(page->remove_pulse_btn);  // the last row: the new last one is selected
  EXPECT_EQ(widths(), (std::vector<std::int64_t>{20, 10, 1000}));
  EXPECT_EQ(current(), 2);
  page->pulse_table->selectRow(0);
  click(page->remove_pulse_btn);
  EXPECT_EQ(widths(), (std::vector<std::int64_t>{10, 1000}));
  EXPECT_EQ(current(), 0);
  EXPECT_EQ(page->library()[0].generator, (support::Map{{"type", "manual_edit"}}));

  page->set_project_state(gui::AdvancedWaveformList{waveform("b", "B", {{0, 10, 100}})});
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::INFORMATION, QStringLiteral("至少保留一个脉冲"));
  click(page->remove_pulse_btn);
  EXPECT_EQ(prompts.records().at(0).text, QStringLiteral("高级波形不能是空波形。"));

  page->set_project_state(gui::AdvancedWaveformList{
      waveform("c", "C", std::vector<WaveformPulse>(domain::MAX_WAVEFORM_PULSES, {0, 10, 100}))});
  prompts.answer(PromptKind::WARNING, QStringLiteral("不能添加脉冲"));
  click(page->add_pulse_btn);
  EXPECT_EQ(prompts.records().at(1).text, QStringLiteral("已达到波形脉冲数上限"));
  EXPECT_EQ(page->library()[0].pulses.size(), static_cast<size_t>(domain::MAX_WAVEFORM_PULSES));
}

TEST_F(WaveformTabTest, APreviewClickSelectsThePulseUnderItAndTheEarlierOneOnAnEdge) {
  // Two touching pulses, a gap, a third: cycle 4000 µs over a 400 px plot (10 µs per px).
  page->set_project_state(gui::AdvancedWaveformList{
      waveform("a", "A", {{0, 1000, 100}, {0, 1000, 50}, {1000, 1000, 100}})});
  gui::WaveformPreview* preview = page->preview;
  preview->setFixedWidth(400 + 2 * gui::WaveformPreview::MARGIN);
  QApplication::processEvents();
  struct Case {
    double x;
    int pulse;
  } cases[] = {{34, 0},   {134, 0}, {84, 0},  {184, 1}, {234, 1},
               {264, -1}, {334, 2}, {434, 2}, {20, -1}, {440, -1}};
  for (const Case& c : cases) EXPECT_EQ(preview->pulse_at(c.x), c.pulse) << c.x;

  QTest::mouseClick(preview, Qt::RightButton, {}, QPoint(134, 100));  // the shared edge
  EXPECT_EQ(page->pulse_table->currentIndex().row(), 0);
  EXPECT_EQ(preview->selected_pulse(), 0);
  QTest::mouseClick(preview, Qt::LeftButton, {}, QPoint(400, 100));
  EXPECT_EQ(page->pulse_table->currentIndex().row(), 2);
  QTest::mouseClick(preview, Qt::LeftButton, {}, QPoint(264, 100));  // between pulses
  EXPECT_EQ(page->pulse_table->currentIndex().row(), 2);
  save_screenshot(*preview, "waveform_preview_selected");
}

TEST_F(GuiTest, ADenseWaveformStillReachesItsTopInEveryPixelColumn) {
  // 10,000 pulses on 400 px: many pulses share each column, which the preview draws merged.
  gui::WaveformPreview preview;
  preview.resize(400 + 2 * gui::WaveformPreview::MARGIN, 190);
  preview.set_waveform(waveform("d", "D", std::vector<WaveformPulse>(10000, {7, 5, 100})));
  const QImage image = preview.grab().toImage();
  const int top = gui::WaveformPreview::MARGIN;  // amplitude 100 %
  int columns_without_trace = 0;
  for (int x = gui::WaveformPreview::MARGIN + 1; x < gui::WaveformPreview::MARGIN + 400; ++x) {
    bool lit = false;
    for (int y = top - 1; y <= top + 1; ++y) lit |= qBlue(image.pixel(x, y)) > 150;
    columns_without_trace += lit ? 0 : 1;
  }
  EXPECT_EQ(columns_without_trace, 0);
  save_screenshot(preview, "waveform_preview_dense");
}

TEST_F(WaveformTabTest, ImportsGiveFreshIdsAndTheFilterDecidesTheFormat) {
  QTemporaryDir dir;
  const QString awf = dir.filePath(QStringLiteral("train.awf"));
  const QString csv = dir.filePath(QStringLiteral("pulses.csv"));
  const std::string first_id = page->library()[0].waveform_id;
  {
    ScriptedPrompts prompts;
    prompts.choose(PromptKind::SAVE_FILE, QStringLiteral("导出 QVL AWF"), awf);
    prompts.choose(PromptKind::SAVE_FILE, QStringLiteral("导出波形 CSV"), csv);
    click(page->export_awf_btn);
    click(page->export_csv_btn);
  }
  {
    ScriptedPrompts prompts;
    for (int i = 0; i < 2; ++i)
      prompts.choose(PromptKind::OPEN_FILE, QStringLiteral("导入高级波形"), awf,
                     QStringLiteral("波形文件 (*.awf *.csv)"));
    prompts.choose(PromptKind::OPEN_FILE, QStringLiteral("导入高级波形"), csv,
                   QStringLiteral("CSV (*.csv)"));
    click(page->import_btn);
    click(page->import_btn);
    click(page->import_btn);
  }
  ASSERT_EQ(page->library().size(), 4u);
  const auto& lib = page->library();
  EXPECT_EQ(lib[1].name, "Waveform 1");
  EXPECT_EQ(lib[1].pulses, lib[0].pulses);
  EXPECT_EQ(lib[1].generator, lib[0].generator);
  std::set<std::string> ids{lib[0].waveform_id, lib[1].waveform_id, lib[2].waveform_id,
                            lib[3].waveform_id};
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(lib[3].name, "pulses");
  EXPECT_EQ(lib[3].generator.get("type", {}).as_text(), "csv_import");
  EXPECT_EQ(page->current_row(), 3);

  // A .csv chosen under the AWF filter is read as AWF.
  ScriptedPrompts prompts;
  prompts.choose(PromptKind::OPEN_FILE, QStringLiteral("导入高级波形"), csv,
                 QStringLiteral("QVL AWF (*.awf)"));
  prompts.answer(PromptKind::WARNING, QStringLiteral("波形导入失败"));
  prompts.choose(PromptKind::OPEN_FILE, QStringLiteral("导入高级波形"),
                 dir.filePath(QStringLiteral("missing.csv")), QStringLiteral("CSV (*.csv)"));
  prompts.answer(PromptKind::WARNING, QStringLiteral("波形导入失败"));
  click(page->import_btn);
  click(page->import_btn);
  EXPECT_TRUE(prompts.records()[1].text.startsWith(QStringLiteral("AWF JSON 无效：")))
      << prompts.records()[1].text.toStdString();
  EXPECT_EQ(page->library().size(), 4u);
}

TEST_F(WaveformTabTest, AnExportThatCannotBeWrittenWarns) {
  QTemporaryDir dir;
  const QString blocker = dir.filePath(QStringLiteral("file"));
  std::ofstream(blocker.toStdString()) << "x";
  ScriptedPrompts prompts;
  prompts.choose(PromptKind::SAVE_FILE, QStringLiteral("导出波形 CSV"),
                 blocker + QStringLiteral("/inside.csv"));
  prompts.answer(PromptKind::WARNING, QStringLiteral("波形导出失败"));
  click(page->export_csv_btn);
}

TEST_F(WaveformTabTest, ProjectStateReplacesTheLibraryWithoutMakingTheProjectDirty) {
  QSignalSpy library_changes(page.get(), &AdvancedWaveformTab::waveforms_changed);
  QSignalSpy changed(page.get(), &AdvancedWaveformTab::content_changed);
  const gui::AdvancedWaveformList loaded{waveform("a", "A", {{0, 10, 100}}),
                                         waveform("b", "B", {{5, 10, 0}})};
  page->set_project_state(domain::waveforms_from_dict(domain::waveforms_to_dict(loaded)));
  EXPECT_EQ(page->get_waveforms(), loaded);
  EXPECT_EQ(page->name_edit->text(), QStringLiteral("A"));
  page->set_project_state({});
  EXPECT_TRUE(page->get_waveforms().empty());
  EXPECT_EQ(page->summary_label->text(), QStringLiteral("尚未创建高级波形"));
  EXPECT_EQ(library_changes.count(), 2);
  EXPECT_EQ(changed.count(), 0);
}

}  // namespace
}  // namespace dlpc900::testing
