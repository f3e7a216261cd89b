// The optics page with real widgets: new, save and delete with the form's checks, the default
// profile and the orientation with their signals, the output-strategy controls, and the hidden
// power-meter sweep group with the test meter plug-in (and without any); PNGs of the page and of
// the sweep group.
#include "dlpc900/gui/optical_calibration_tab.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include "dlpc900/errors.hpp"
#include "gui_test_support.hpp"

namespace dlpc900::testing {
namespace {

using domain::OpticalCalibration;
using gui::OpticalCalibrationTab;
using gui::PromptKind;

// Makes a three-point profile. A verified one also gets an instrument and a date, because the form
// refuses to save a verified profile without them; an unverified one leaves both unset, which the
// refusal cases rely on.
OpticalCalibration profile(std::string id, std::string name, bool verified = false) {
  OpticalCalibration p;
  p.calibration_id = std::move(id);
  p.name = std::move(name);
  // The points are out of order on purpose: loading has to sort them by gray, giving rows 0, 128
  // and 255.
  p.points = {{255, 4.0}, {0, 0.0}, {128, 1.5}};
  p.verified = verified;
  if (verified) {
    p.instrument = "PM100D";
    p.measured_at = "2026-07-28";
  }
  return p;
}

// The cell must already hold an item, since item() returns null for an empty one.
void set_cell(QTableWidget& table, int row, int column, const QString& text) {
  table.item(row, column)->setText(text);
}

QStringList combo_texts(const QComboBox& combo) {
  QStringList texts;
  for (int i = 0; i < combo.count(); ++i) texts << combo.itemText(i);
  return texts;
}

class OpticsPageTest : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    // Built without arguments, so the plug-in directories are the page's default ones; the test
    // without meters passes its own directory instead.
    page = std::make_unique<OpticalCalibrationTab>();
    page->resize(1200, 900);
  }

  // Saves the form, expecting the warning "光学校准无效"; returns its text.
  QString refused_save() {
    // The answer has to be queued before the click, because the warning opens and is answered
    // while the click is being handled. An empty result means that no prompt appeared, so a save
    // that wrongly succeeds fails the caller's check on the text.
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("光学校准无效"));
    QTest::mouseClick(page->save_btn, Qt::LeftButton);
    return prompts.records().empty() ? QString() : prompts.records()[0].text;
  }

  // The page has no parent, so the fixture owns it. The widget pointers the tests take from it are
  // valid for as long as it lives.
  std::unique_ptr<OpticalCalibrationTab> page;
};

TEST_F(OpticsPageTest, NewProfileOnAnEmptyPageAnnouncesItWithoutDefault) {
  EXPECT_FALSE(page->form->isEnabled());
  EXPECT_FALSE(page->save_btn->isEnabled());
  EXPECT_EQ(page->status_label->text(), QStringLiteral("尚未创建光学校准"));
  EXPECT_EQ(page->get_output_orientation(), QStringLiteral("rotate_180"));

  // A spy records only what is emitted after its creation, so both are set up before the click.
  QSignalSpy content(page.get(), &OpticalCalibrationTab::content_changed);
  QSignalSpy changed(page.get(), &OpticalCalibrationTab::calibrations_changed);
  QTest::mouseClick(page->new_btn, Qt::LeftButton);
  // Asserted rather than expected, because the code below indexes into the recorded signals.
  ASSERT_EQ(content.count(), 1);
  ASSERT_EQ(changed.count(), 1);
  // The first argument of the signal carries the whole profile list, the second the id of the
  // default profile.
  const auto list = changed[0][0].value<gui::OpticalCalibrationList>();
  ASSERT_EQ(list.size(), 1u);
  // The id differs from run to run, so only its form is checked: "cal-" and eight lowercase hex
  // digits.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^cal-[0-9a-f]{8}$"))
                  .match(QString::fromStdString(list[0].calibration_id))
                  .hasMatch());
  EXPECT_EQ(list[0].name, "新光学校准 1");
  // A new profile spans the gray range with zero irradiance at both ends. It could not be saved as
  // verified like this, since that needs at least one value above 0.
  EXPECT_EQ(list[0].points, (std::vector<domain::CalibrationPoint>{{0, 0.0}, {255, 0.0}}));
  // The date is the UTC day in ISO form, which near midnight can differ from the local one.
  EXPECT_EQ(list[0].measured_at,
            QDateTime::currentDateTimeUtc().date().toString(Qt::ISODate).toStdString());
  EXPECT_FALSE(list[0].verified);
  // Creating the first profile does not make it the default.
  EXPECT_EQ(changed[0][1].toString(), QString());
  EXPECT_TRUE(page->form->isEnabled());
  EXPECT_EQ(page->profile_list->item(0)->text(), QStringLiteral("新光学校准 1 · 待测量"));
  EXPECT_EQ(page->status_label->text(),
            QStringLiteral("待测量：配置可保存，但不会用于声称绝对光强。"));
}

TEST_F(OpticsPageTest, SaveRefusesTheFirstBrokenRuleAndKeepsTheStoredProfiles) {
  // The second profile is there for the case that tries to take over its id.
  page->set_calibrations({profile("cal-a", "A"), profile("cal-b", "B")});
  const auto stored = page->get_calibrations();
  QTableWidget& table = *page->points_table;
  ASSERT_EQ(table.item(0, 0)->text(), QStringLiteral("0"));  // loaded sorted by gray
  struct Case {
    const char* name;
    std::function<void()> edit;
    QString message;  // empty: the record's own message, only checked to be there
  };
  // Each case breaks a good profile in one way. Messages count points from one, so editing row 1
  // is reported as point 2; column 0 is the gray and column 1 the irradiance. takeItem hands the
  // cell over to the caller, hence the delete. The case without an instrument lacks a date too,
  // which fixes the order of those two checks. The id " cal-b " clashes because blanks around it
  // are dropped.
  const std::vector<Case> cases = {
      {"empty irradiance", [&] { set_cell(table, 1, 1, QString()); },
       QStringLiteral("第 2 个测量点必须是数值")},
      {"fractional gray", [&] { set_cell(table, 2, 0, QStringLiteral("12.5")); },
       QStringLiteral("第 3 个测量点必须是数值")},
      {"missing cell", [&] { delete table.takeItem(1, 0); }, QStringLiteral("第 2 个测量点不完整")},
      {"two equal grays", [&] { set_cell(table, 1, 0, QStringLiteral("0")); }, QString()},
      {"verified without instrument", [&] { page->verified_check->setChecked(true); },
       QStringLiteral("标记为已实测前必须填写测量仪器")},
      {"verified without date",
       [&] {
         // The instrument is filled in so that the check gets as far as the date, and two blanks
         // count as no date.
         page->verified_check->setChecked(true);
         page->instrument_edit->setText(QStringLiteral("PM100D"));
         page->date_edit->setText(QStringLiteral("  "));
       },
       QStringLiteral("标记为已实测前必须填写测量日期")},
      {"verified with only zero irradiances",
       [&] {
         // Instrument and date are both valid here, which leaves the irradiances as the only thing
         // to refuse.
         page->verified_check->setChecked(true);
         page->instrument_edit->setText(QStringLiteral("PM100D"));
         page->date_edit->setText(QStringLiteral("2026-07-28"));
         for (int r = 0; r < table.rowCount(); ++r) set_cell(table, r, 1, QStringLiteral("0"));
       },
       QStringLiteral("已实测标定至少需要一个大于 0 的辐照度")},
      {"id of another profile", [&] { page->id_edit->setText(QStringLiteral(" cal-b ")); },
       QStringLiteral("光学校准 ID 必须唯一")},
  };
  QSignalSpy content(page.get(), &OpticalCalibrationTab::content_changed);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Selecting the row that is already current emits no change, so the form is reloaded by way of
    // row 1. Otherwise one case's broken edits would still be there in the next.
    page->profile_list->setCurrentRow(1);
    page->profile_list->setCurrentRow(0);  // reloads the stored profile
    c.edit();
    const QString message = refused_save();
    if (c.message.isEmpty())
      EXPECT_FALSE(message.isEmpty());
    else
      EXPECT_EQ(message, c.message);
    // A refused save may leave the edits in the form, but not in the stored profiles.
    EXPECT_EQ(page->get_calibrations(), stored);
  }
  // Counts over all the cases together: neither loading, editing nor a refused save may announce
  // changed content.
  EXPECT_EQ(content.count(), 0);
}

TEST_F(OpticsPageTest, DefaultFollowsARenamedIdAndIsResetWhenItsProfileGoes) {
  page->set_calibrations({profile("cal-a", "A"), profile("cal-b", "B", true)},
                         QStringLiteral("cal-b"));
  // Entry 0 stands for no default, so a profile in row i sits at i + 1 in this list.
  EXPECT_EQ(combo_texts(*page->default_combo),
            (QStringList{QStringLiteral("未选择（仅使用相对灰度）"), QStringLiteral("A · 待测量"),
                         QStringLiteral("B · 已实测")}));
  EXPECT_EQ(page->get_active_id(), QStringLiteral("cal-b"));

  page->profile_list->setCurrentRow(1);
  EXPECT_EQ(page->status_label->text(),
            QStringLiteral("已实测：可在匹配的 LED 电流和光路条件下计算辐照度、功率与光剂量。"));
  page->id_edit->setText(QStringLiteral("cal-b2"));
  QSignalSpy changed(page.get(), &OpticalCalibrationTab::calibrations_changed);
  QTest::mouseClick(page->save_btn, Qt::LeftButton);
  // The default is known by its id, so renaming the profile has to carry the default along;
  // otherwise "cal-b" would point at nothing.
  EXPECT_EQ(page->get_active_id(), QStringLiteral("cal-b2"));
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][1].toString(), QStringLiteral("cal-b2"));
  EXPECT_EQ(page->get_calibrations()[1].calibration_id, "cal-b2");
  // The save must leave the same profile selected, as the deletions below act on the selected row.
  EXPECT_EQ(page->current_row(), 1);

  {
    // The scope ends the scripted answers before the next block sets up its own for the same
    // question.
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::QUESTION, QStringLiteral("删除光学校准"), QMessageBox::No);
    QTest::mouseClick(page->delete_btn, Qt::LeftButton);
    // The question names the profile by its name, not by its id.
    EXPECT_EQ(prompts.records()[0].text, QStringLiteral("确定删除“B”吗？"));
  }
  EXPECT_EQ(page->get_calibrations().size(), 2u);
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::QUESTION, QStringLiteral("删除光学校准"), QMessageBox::Yes);
    QTest::mouseClick(page->delete_btn, Qt::LeftButton);
  }
  ASSERT_EQ(page->get_calibrations().size(), 1u);
  // The deleted profile was the default. The default is reset to none and does not move on to the
  // remaining profile.
  EXPECT_EQ(page->get_active_id(), QString());
  EXPECT_EQ(page->default_combo->currentText(), QStringLiteral("未选择（仅使用相对灰度）"));
  EXPECT_EQ(page->current_row(), 0);  // the last row is selected
  // One signal from the save and one from the confirmed deletion; the deletion answered with No
  // emitted nothing.
  EXPECT_EQ(changed.count(), 2);

  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::QUESTION, QStringLiteral("删除光学校准"), QMessageBox::Yes);
    QTest::mouseClick(page->delete_btn, Qt::LeftButton);
  }
  EXPECT_TRUE(page->get_calibrations().empty());
  // With the last profile gone the page is back in its empty state: form and delete button locked,
  // no points left in the table.
  EXPECT_FALSE(page->form->isEnabled());
  EXPECT_FALSE(page->delete_btn->isEnabled());
  EXPECT_EQ(page->points_table->rowCount(), 0);
}

TEST_F(OpticsPageTest, OneBitStrategiesLockTheBitDepthAndStoreOnlyTheirOwnFields) {
  page->set_calibrations({profile("cal-a", "A")});
  // isVisible is false for any child of a page that is not shown, so the visibility checks below
  // need this.
  page->show();
  // A depth other than 1 makes the forced change to 1 visible.
  page->bit_depth_spin->setValue(6);
  // findData looks the strategy up by its key, so the test does not depend on the order or the
  // labels of the entries.
  page->output_mode_combo->setCurrentIndex(page->output_mode_combo->findData("spatial_halftone"));
  EXPECT_EQ(page->bit_depth_spin->value(), 1);
  EXPECT_FALSE(page->bit_depth_spin->isEnabled());
  EXPECT_TRUE(page->halftone_combo->isVisible());
  EXPECT_FALSE(page->pwm_slots_combo->isVisible());
  page->halftone_combo->setCurrentIndex(page->halftone_combo->findData("floyd_steinberg"));
  QTest::mouseClick(page->save_btn, Qt::LeftButton);
  OpticalCalibration saved = page->get_calibrations()[0];
  EXPECT_EQ(saved.bit_depth, 1);
  EXPECT_EQ(saved.halftone_algorithm, "floyd_steinberg");
  // Both fields are optional, and either one being set would make this expression true.
  EXPECT_FALSE(saved.pwm_slots || saved.pwm_strategy);

  page->output_mode_combo->setCurrentIndex(page->output_mode_combo->findData("temporal_pwm"));
  EXPECT_FALSE(page->halftone_combo->isVisible());
  EXPECT_TRUE(page->pwm_slots_combo->isVisible());
  // The 8 slots, and the "balanced" strategy saved below, are the preset choices; the test selects
  // neither.
  EXPECT_EQ(page->pwm_slots_combo->currentText(), QStringLiteral("8 槽"));
  QTest::mouseClick(page->save_btn, Qt::LeftButton);
  saved = page->get_calibrations()[0];
  EXPECT_EQ(saved.pwm_slots, 8);
  EXPECT_EQ(saved.pwm_strategy, "balanced");
  // The algorithm stored by the previous save has to be cleared when the strategy changes, not
  // just hidden in the form.
  EXPECT_FALSE(saved.halftone_algorithm);

  // The first entry is a strategy that leaves the bit depth free.
  page->output_mode_combo->setCurrentIndex(0);
  EXPECT_TRUE(page->bit_depth_spin->isEnabled());
  EXPECT_EQ(page->bit_depth_spin->value(), 1);  // the earlier 6 is not restored
}

TEST_F(OpticsPageTest, AppliedStateIsSilentAndUserChoicesAreAnnounced) {
  QSignalSpy content(page.get(), &OpticalCalibrationTab::content_changed);
  QSignalSpy changed(page.get(), &OpticalCalibrationTab::calibrations_changed);
  QSignalSpy orientation(page.get(), &OpticalCalibrationTab::orientation_changed);
  page->set_calibrations({profile("cal-a", "A"), profile("cal-b", "B")}, QStringLiteral("cal-a"));
  page->set_output_orientation(QStringLiteral("flip_vertical"));
  // Counts cannot be negative, so a sum of 0 means that none of the three signals was emitted.
  EXPECT_EQ(content.count() + changed.count() + orientation.count(), 0);
  EXPECT_EQ(page->get_output_orientation(), QStringLiteral("flip_vertical"));
  EXPECT_THROW(page->set_output_orientation(QStringLiteral("sideways")), ValueError);
  // An id that matches no profile is replaced by no default instead of being kept.
  page->set_calibrations({profile("cal-a", "A")}, QStringLiteral("cal-missing"));
  EXPECT_EQ(page->get_active_id(), QString());

  // Entry 1 is cal-a, after the entry for no default. The previous call left entry 0 selected, so
  // this is a real change and is announced.
  page->default_combo->setCurrentIndex(1);
  EXPECT_EQ(content.count(), 1);
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][1].toString(), QStringLiteral("cal-a"));

  // The orientation was still flip_vertical, since the refused "sideways" changed nothing. The new
  // choice counts as changed content but not as changed calibrations, whose count stays at 1.
  page->orientation_combo->setCurrentIndex(0);
  EXPECT_EQ(content.count(), 2);
  ASSERT_EQ(orientation.count(), 1);
  EXPECT_EQ(orientation[0][0].toString(), QStringLiteral("original"));
  EXPECT_EQ(changed.count(), 1);
}

TEST_F(OpticsPageTest, ZeroPitchIsStoredAsNoneAndSelectionDropsUnsavedEdits) {
  OpticalCalibration pitched = profile("cal-a", "A");
  pitched.projected_pixel_pitch_um = 7.56;
  page->set_calibrations({pitched, profile("cal-b", "B")});
  EXPECT_DOUBLE_EQ(page->pixel_pitch_spin->value(), 7.56);
  // Zero stands for an uncalibrated pitch: the field shows text instead of a number, and the
  // profile stores no value rather than 0.
  page->pixel_pitch_spin->setValue(0.0);
  EXPECT_EQ(page->pixel_pitch_spin->text(), QStringLiteral("未标定"));
  QTest::mouseClick(page->save_btn, Qt::LeftButton);
  EXPECT_FALSE(page->get_calibrations()[0].projected_pixel_pitch_um);

  page->name_edit->setText(QStringLiteral("Edited"));
  // The added row goes to the end and carries gray 128, which row 1 already holds. As equal grays
  // are refused on saving, the operator has to change it first.
  QTest::mouseClick(page->add_point_btn, Qt::LeftButton);
  EXPECT_EQ(page->points_table->item(3, 0)->text(), QStringLiteral("128"));
  // Leaving the profile and coming back loads the stored version, so both the new name and the
  // fourth row are gone.
  page->profile_list->setCurrentRow(1);
  page->profile_list->setCurrentRow(0);
  EXPECT_EQ(page->name_edit->text(), QStringLiteral("A"));
  EXPECT_EQ(page->points_table->rowCount(), 3);

  // Row 1 is gray 128; once it is removed, 255 moves up from row 2 into its place.
  page->points_table->selectRow(1);
  QTest::mouseClick(page->remove_point_btn, Qt::LeftButton);
  EXPECT_EQ(page->points_table->rowCount(), 2);
  EXPECT_EQ(page->points_table->item(1, 0)->text(), QStringLiteral("255"));
}

// ---- The sweep group ----

constexpr char REAL_METER[] = "test.meter";
// The two keys are the data of the entries in the meter list. This one belongs to the simulated
// meter, which can be chosen but is refused at the start of a sweep.
constexpr char SIM_METER[] = "test.meter.sim";

class SweepGroupTest : public OpticsPageTest {
 protected:
  void SetUp() override {
    OpticsPageTest::SetUp();
    // The profile is verified so that the tests can see the mark being dropped from requests and
    // from sweep results.
    page->set_calibrations({profile("cal-a", "A", true)});
  }
  void choose_meter(const char* key) {
    page->meter_combo->setCurrentIndex(page->meter_combo->findData(QString::fromLatin1(key)));
  }
};

TEST_F(SweepGroupTest, WithoutPluginsNothingCanStart) {
  QTemporaryDir empty;
  // The second argument replaces the plug-in directories with an empty one, so the scan finds no
  // meter.
  OpticalCalibrationTab bare(nullptr, std::vector<std::string>{empty.path().toStdString()});
  bare.set_calibrations({profile("cal-a", "A")});
  EXPECT_EQ(combo_texts(*bare.meter_combo), QStringList{QStringLiteral("未安装真实功率计适配器")});
  // A profile is loaded, so it is the missing meter that locks the button.
  EXPECT_FALSE(bare.auto_start_btn->isEnabled());
  EXPECT_FALSE(bare.auto_cancel_btn->isEnabled());
  // isHidden reports that the group itself was hidden; isVisible would be false for any widget on
  // a page that is not shown.
  EXPECT_TRUE(bare.auto_group->isHidden());
}

TEST_F(SweepGroupTest, InstalledMetersAreListedAndTheChoiceSurvivesARescan) {
  EXPECT_TRUE(page->auto_group->isHidden());
  EXPECT_EQ(combo_texts(*page->meter_combo),
            (QStringList{QStringLiteral("测试功率计 [REAL]"),
                         QStringLiteral("测试功率计模拟器 [SIM，不可验收]")}));
  EXPECT_TRUE(page->auto_start_btn->isEnabled());
  // The second entry is chosen because a rescan that fell back to the first would otherwise go
  // unnoticed.
  choose_meter(SIM_METER);
  page->_rescan_power_meters();
  EXPECT_EQ(page->meter_combo->currentData().toString(), QString::fromLatin1(SIM_METER));
  EXPECT_TRUE(page->meter_combo->toolTip().isEmpty());
}

TEST_F(SweepGroupTest, RequestsAreCheckedBeforeAnythingIsEmitted) {
  struct Case {
    const char* name;
    QString grays;
    bool subtract_dark;
    const char* meter;
    std::vector<std::int64_t> expected;  // empty: refused
  };
  // Dark subtraction needs gray 0 in the list: "16,32,64" is refused with it and accepted without.
  // Full-width commas and semicolons separate values too. The list must rise strictly, so the
  // repeated 128 is refused. The simulated meter is refused even with a valid list.
  const std::vector<Case> cases = {
      {"no dark level", QStringLiteral("16,32,64"), true, REAL_METER, {}},
      {"no dark level, none asked", QStringLiteral("16,32,64"), false, REAL_METER, {16, 32, 64}},
      {"full-width separators", QStringLiteral("0，128；255"), true, REAL_METER, {0, 128, 255}},
      {"not increasing", QStringLiteral("0,128,128"), true, REAL_METER, {}},
      {"simulated meter", QStringLiteral("0,255"), true, SIM_METER, {}},
  };
  QSignalSpy requested(page.get(), &OpticalCalibrationTab::automatic_calibration_requested);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Dropping the earlier signals makes entry 0 the request of the current case.
    requested.clear();
    page->gray_points_edit->setText(c.grays);
    page->subtract_dark_check->setChecked(c.subtract_dark);
    choose_meter(c.meter);
    ScriptedPrompts prompts;
    if (c.expected.empty()) prompts.answer(PromptKind::WARNING, QStringLiteral("自动标定配置无效"));
    page->_on_automatic_start_clicked();
    if (c.expected.empty()) {
      EXPECT_EQ(requested.count(), 0);
      EXPECT_FALSE(page->automatic_calibration_busy());
      // Wrapping one side in std::string compares the characters; two plain pointers would be
      // compared by address.
      if (std::string(c.meter) == SIM_METER) {
        EXPECT_EQ(prompts.records().at(0).text,
                  QStringLiteral("模拟功率计不能生成或验收绝对光学校准"));
      }
      continue;
    }
    ASSERT_EQ(requested.count(), 1);
    const auto sent = requested[0][0].value<OpticalCalibration>();
    const auto plan = requested[0][1].value<AutomaticCalibrationPlan>();
    const auto meter = requested[0][2].value<gui::PowerMeterAdapterPtr>();
    EXPECT_FALSE(sent.verified);  // the stored profile is verified, the request never is
    EXPECT_EQ(sent.calibration_id, "cal-a");
    EXPECT_EQ(plan.gray_values, c.expected);
    EXPECT_EQ(plan.samples_per_point, 5);
    EXPECT_EQ(plan.subtract_dark, c.subtract_dark);
    // Asserted because the next line calls through the pointer.
    ASSERT_TRUE(meter);
    EXPECT_FALSE(meter->simulated());
    EXPECT_TRUE(page->automatic_calibration_busy());
    // Ends the sweep that this case started; while it is busy the start button and the sweep
    // inputs are locked for the next case.
    page->finish_automatic_calibration(std::nullopt);
  }
  // The dark-level refusal carries the plan's own message.
  page->gray_points_edit->setText(QStringLiteral("16,32,64"));
  page->subtract_dark_check->setChecked(true);
  choose_meter(REAL_METER);
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::WARNING, QStringLiteral("自动标定配置无效"));
  page->_on_automatic_start_clicked();
  EXPECT_FALSE(prompts.records().at(0).text.isEmpty());
}

TEST_F(SweepGroupTest, BusyLocksTheEditorAndFinishingEndsItWhateverTheOutcome) {
  QSignalSpy cancel(page.get(), &OpticalCalibrationTab::automatic_calibration_cancel_requested);
  // Starts with the preset gray list and the first meter in the list, a real one, so no warning
  // has to be answered.
  page->_on_automatic_start_clicked();
  ASSERT_TRUE(page->automatic_calibration_busy());
  // The explicit element type turns the different widget classes into a common pointer type, which
  // a bare list could not deduce.
  for (QWidget* locked : std::initializer_list<QWidget*>{
           page->profile_list, page->new_btn, page->orientation_combo, page->form, page->save_btn,
           page->auto_start_btn, page->meter_combo, page->gray_points_edit})
    EXPECT_FALSE(locked->isEnabled()) << locked->metaObject()->className();
  EXPECT_TRUE(page->auto_cancel_btn->isEnabled());
  page->auto_cancel_btn->click();
  EXPECT_EQ(cancel.count(), 1);

  struct Progress {
    int completed, total, gray;
    const char* phase;
    const char* text;
    int maximum, value;
  };
  // The text repeats the numbers as given while the bar is clamped: 5 of 3 reads "5/3" with the
  // bar at 3. A total of 0 gets a maximum of 1, since a QProgressBar with 0 as both ends shows a
  // busy animation. A phase without a translation, such as "warming", is shown as it is.
  for (const Progress& p : std::vector<Progress>{
           {0, 3, 0, "display", "0/3 · 灰度 0 · 显示并等待稳定", 3, 0},
           {1, 3, 128, "measure", "1/3 · 灰度 128 · 采集功率计", 3, 1},
           {5, 3, 255, "accepted", "5/3 · 灰度 255 · 测量点通过", 3, 3},
           {0, 0, 7, "warming", "0/0 · 灰度 7 · warming", 1, 0},
       }) {
    page->update_automatic_calibration_progress(p.completed, p.total, p.gray,
                                                QString::fromLatin1(p.phase));
    EXPECT_EQ(page->auto_progress->format(), QString::fromUtf8(p.text));
    EXPECT_EQ(page->auto_progress->maximum(), p.maximum);
    EXPECT_EQ(page->auto_progress->value(), p.value);
  }

  // No result but an error: the page is unlocked, the error's text ends up in the status line and
  // the three loaded points stay.
  page->finish_automatic_calibration(
      std::nullopt, std::make_exception_ptr(PermissionError("当前身份没有运行 DMD 的权限")));
  EXPECT_FALSE(page->automatic_calibration_busy());
  EXPECT_TRUE(page->profile_list->isEnabled());
  EXPECT_TRUE(page->form->isEnabled());
  EXPECT_EQ(page->auto_status_label->text(),
            QStringLiteral("自动采集未完成：当前身份没有运行 DMD 的权限"));
  EXPECT_EQ(page->points_table->rowCount(), 3);

  // Neither a result nor an error is allowed as well, even when no sweep is running, and has its
  // own status text.
  page->finish_automatic_calibration(std::nullopt);
  EXPECT_EQ(page->auto_status_label->text(), QStringLiteral("自动采集未返回结果。"));

  // Existing notes must survive: the plan's hash is appended on a new line, not written over them.
  page->notes_edit->setPlainText(QStringLiteral("Objective 20x"));
  AutomaticCalibrationResult result;
  result.instrument = "测试功率计";
  result.measured_at = "2026-07-28T14:05:09+08:00";
  result.plan_sha256 = std::string(64, 'a');
  result.points = {{.gray_value = 0, .irradiance_mw_mm2 = 0.0},
                   {.gray_value = 64, .irradiance_mw_mm2 = 0.123456789012},
                   {.gray_value = 255, .irradiance_mw_mm2 = 2.5}};
  page->finish_automatic_calibration(result);
  // The loaded profile was verified, but fresh measurements have not been reviewed, so the mark is
  // taken off in the form.
  EXPECT_FALSE(page->verified_check->isChecked());
  ASSERT_EQ(page->points_table->rowCount(), 3);
  EXPECT_EQ(page->points_table->item(1, 0)->text(), QStringLiteral("64"));
  // The irradiance 0.123456789012 is shown with nine decimals.
  EXPECT_EQ(page->points_table->item(1, 1)->text(), QStringLiteral("0.123456789"));
  EXPECT_EQ(page->instrument_edit->text(), QStringLiteral("测试功率计"));
  // The date field takes the full time stamp with its offset, not just the day.
  EXPECT_EQ(page->date_edit->text(), QStringLiteral("2026-07-28T14:05:09+08:00"));
  EXPECT_EQ(
      page->notes_edit->toPlainText(),
      QStringLiteral("Objective 20x\n自动采集计划 SHA-256: ") + QString(64, QLatin1Char('a')));
  EXPECT_EQ(page->auto_progress->format(), QStringLiteral("采集完成，等待人工审核并保存"));
  EXPECT_EQ(page->auto_progress->value(), page->auto_progress->maximum());
  EXPECT_EQ(page->auto_status_label->text(),
            QStringLiteral("已由 测试功率计 采集 3 个测量点。结果尚未标记为已实测；请核对探头面积、"
                           "单位、测量平面、曲线单调性和输出策略后再保存。"));
  // Nothing is stored until the operator saves.
  EXPECT_TRUE(page->get_calibrations()[0].verified);

  page->show();
  save_screenshot(*page, "optics_page");
  // The group is hidden on the page, so it is given a size by hand for its screenshot. expandedTo
  // takes the larger value per direction: a width of at least 760, and the hint's own height
  // because 0 cannot exceed it.
  page->auto_group->resize(page->auto_group->sizeHint().expandedTo(QSize(760, 0)));
  save_screenshot(*page->auto_group, "optics_sweep_group");
}

}  // namespace
}  // namespace dlpc900::testing
