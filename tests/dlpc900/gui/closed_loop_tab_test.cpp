// The closed-loop page with real widgets: the rule form and its refusals, the table, arming, the
// decision rule for simulated and live events, the log, project state through the project file,
// and a PNG of the page.
#include "dlpc900/gui/closed_loop_tab.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableView>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QtTest/QTest>
#include <random>

#include "dlpc900/experiment.hpp"
#include "dlpc900/gui/record_table_model.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "gui_test_support.hpp"

namespace dlpc900::testing {
namespace {

using domain::ClosedLoopAction;
using domain::ClosedLoopEvent;
using domain::ClosedLoopOperator;
using domain::ClosedLoopRule;
using domain::ClosedLoopSource;
using gui::ClosedLoopDecisionPtr;
using gui::ClosedLoopTab;
using gui::PromptKind;

// Fields not set here keep the record's defaults. The source is among them, so a rule meant for
// DAQ or external events has to set r.source afterwards.
ClosedLoopRule rule(std::string id, std::string name, std::string key,
                    ClosedLoopOperator op = ClosedLoopOperator::GREATER_EQUAL,
                    double threshold = 1.0) {
  ClosedLoopRule r;
  r.rule_id = std::move(id);
  r.name = std::move(name);
  r.source_key = std::move(key);
  r.op = op;
  r.threshold = threshold;
  // One above the lower bound, so an interval operator gets a valid range without another
  // argument: threshold 0.25 gives 0.25..1.25.
  r.threshold_high = threshold + 1.0;
  // Without a cooldown, events only one nanosecond apart can each fire the rule; the tests below
  // use such timestamps.
  r.cooldown_ms = 0;
  return r;
}

// Goes through ClosedLoopConfig and to_dict, so set_project_state receives the same map form that
// a loaded project carries.
support::Map section(const std::vector<ClosedLoopRule>& rules) {
  return domain::ClosedLoopConfig(rules).to_dict().as_map();
}

// Here simulated comes before ns, unlike in the constructor. An integer converts silently to bool,
// so event("k", 1.0, 5) would be a simulated event at the default time; pass simulated whenever a
// timestamp follows.
ClosedLoopEvent event(const std::string& key, double value, bool simulated = false,
                      std::int64_t ns = 1'000'000'000,
                      ClosedLoopSource source = ClosedLoopSource::ROI) {
  return ClosedLoopEvent(source, key, value, ns, simulated);
}

QString cell(const ClosedLoopTab& page, int row, int column) {
  return page.rule_model->index(row, column).data().toString();
}

// Skipping empty parts makes an empty log a list of no lines instead of one empty line. Callers
// that use back() need at least one line.
QStringList log_lines(const ClosedLoopTab& page) {
  return page.log_view->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList combo_items(const QComboBox* combo) {
  QStringList items;
  for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
  return items;
}

// What the form is filled with before a click on one of its buttons.
struct Form {
  // Together the defaults make a rule that the page accepts, so a test case overrides just the
  // fields it is about.
  QString name = QStringLiteral("高荧光");
  QString key = QStringLiteral("GCaMP:ROI 1");
  ClosedLoopOperator op = ClosedLoopOperator::GREATER_EQUAL;
  double threshold = 0.5;
  // Lower than the default threshold, which is accepted with ≥; a case with an interval operator
  // has to set both bounds.
  double threshold_high = 0.0;
  ClosedLoopAction action = ClosedLoopAction::SESSION_MARKER;
  QString target;
};

// Every test gets a fresh page that is really shown, since mouse events go to its buttons and to
// the rule table. The usual order is rules first, then arming, then events: arming clears the
// activation counts, and a disarmed page yields no decisions.
class ClosedLoopTabTest : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    page = std::make_unique<ClosedLoopTab>();
    page->resize(1000, 1100);
    page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get(), kHangTimeoutMs));
  }

  // Typed text goes in whole: QTest types ASCII only.
  void fill(const Form& form) {
    // Sets only these seven fields. Source, enabled state, samples, cooldown, activation limit and
    // retriggering keep what an earlier selection left in them, so fill has to come after
    // select_row, not before it.
    page->name_edit->setText(form.name);
    page->key_combo->setEditText(form.key);
    // The items carry the enum value as data, so the choice does not depend on the position in the
    // list.
    page->operator_combo->setCurrentIndex(page->operator_combo->findData(int(form.op)));
    page->threshold_spin->setValue(form.threshold);
    page->threshold_high_spin->setValue(form.threshold_high);
    page->action_combo->setCurrentIndex(page->action_combo->findData(int(form.action)));
    page->target_combo->setEditText(form.target);
  }
  void click(QPushButton* button) {
    // Qt drops mouse events sent to a disabled widget, so without this check such a click would do
    // nothing unnoticed. The assertion returns from click alone; the calling test goes on.
    ASSERT_TRUE(button->isEnabled()) << button->text().toStdString();
    QTest::mouseClick(button, Qt::LeftButton);
  }
  void select_row(int row) {
    // visualRect is in viewport coordinates, so the click goes to the viewport and not to the
    // table itself. Column 1 holds the name.
    QTest::mouseClick(page->rule_table->viewport(), Qt::LeftButton, {},
                      page->rule_table->visualRect(page->rule_model->index(row, 1)).center());
  }

  std::unique_ptr<ClosedLoopTab> page;
};

TEST_F(ClosedLoopTabTest, CombosCarryTheMembersInTableOrder) {
  struct Case {
    QComboBox* combo;
    QStringList labels;
    // Runs parallel to labels: members[i] is the value stored with labels[i], so both lists need
    // the same length.
    std::vector<int> members;
  } cases[] = {
      {page->source_combo,
       {"相机 ROI 测量", "DAQ 数值", "外部事件"},
       {int(ClosedLoopSource::ROI), int(ClosedLoopSource::DAQ), int(ClosedLoopSource::EXTERNAL)}},
      {page->test_source_combo,
       {"相机 ROI 测量", "DAQ 数值", "外部事件"},
       {int(ClosedLoopSource::ROI), int(ClosedLoopSource::DAQ), int(ClosedLoopSource::EXTERNAL)}},
      {page->operator_combo,
       {">", "≥", "<", "≤", "区间内", "区间外"},
       {int(ClosedLoopOperator::GREATER_THAN), int(ClosedLoopOperator::GREATER_EQUAL),
        int(ClosedLoopOperator::LESS_THAN), int(ClosedLoopOperator::LESS_EQUAL),
        int(ClosedLoopOperator::BETWEEN), int(ClosedLoopOperator::OUTSIDE)}},
      {page->action_combo,
       {"写入 Session 标记", "上传并显示指定图案", "启动/继续驻留序列", "停止序列"},
       {int(ClosedLoopAction::SESSION_MARKER), int(ClosedLoopAction::DISPLAY_PATTERN),
        int(ClosedLoopAction::START_RESIDENT_SEQUENCE), int(ClosedLoopAction::STOP_SEQUENCE)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(combo_items(c.combo), c.labels);
    for (int i = 0; i < c.combo->count(); ++i)
      EXPECT_EQ(c.combo->itemData(i).toInt(), c.members[i]);
  }
  // The form's defaults.
  EXPECT_EQ(page->operator_combo->currentText(), QStringLiteral("≥"));
  // isHidden tells whether the field itself was hidden, apart from whether its parents are on
  // screen.
  EXPECT_TRUE(page->threshold_high_spin->isHidden());
  EXPECT_EQ(page->cooldown_spin->value(), 1000);
  EXPECT_EQ(page->test_key_edit->text(), QStringLiteral("manual"));
  EXPECT_EQ(page->status_label->text(), QStringLiteral("未 Arm；规则不会产生动作。"));
  // With no rules there is nothing to arm, and live execution and test injection wait for arming.
  // The permission for simulated events can be given beforehand.
  EXPECT_FALSE(page->arm_btn->isEnabled());
  EXPECT_FALSE(page->live_check->isEnabled());
  EXPECT_FALSE(page->inject_btn->isEnabled());
  EXPECT_TRUE(page->simulated_check->isEnabled());
}

TEST_F(ClosedLoopTabTest, FieldsFollowTheOperatorAndTheAction) {
  struct OperatorCase {
    ClosedLoopOperator op;
    bool upper_shown;
  } operators[] = {{ClosedLoopOperator::GREATER_THAN, false},
                   {ClosedLoopOperator::LESS_EQUAL, false},
                   {ClosedLoopOperator::BETWEEN, true},
                   {ClosedLoopOperator::OUTSIDE, true},
                   {ClosedLoopOperator::GREATER_EQUAL, false}};
  // The last case returns from an interval operator to ≥, so the upper field must also disappear
  // again and not just stay hidden.
  for (const auto& c : operators) {
    page->operator_combo->setCurrentIndex(page->operator_combo->findData(int(c.op)));
    EXPECT_EQ(!page->threshold_high_spin->isHidden(), c.upper_shown) << int(c.op);
  }
  struct ActionCase {
    ClosedLoopAction action;
    bool target_enabled;
    const char* tooltip;
  } actions[] = {
      {ClosedLoopAction::DISPLAY_PATTERN, true, "选择图案设计页中已经存在的图案。"},
      {ClosedLoopAction::START_RESIDENT_SEQUENCE, false, "Session 标记可选；序列动作不需要目标。"},
      {ClosedLoopAction::STOP_SEQUENCE, false, "Session 标记可选；序列动作不需要目标。"},
      {ClosedLoopAction::SESSION_MARKER, true, "Session 标记可选；序列动作不需要目标。"},
  };
  // SESSION_MARKER follows two sequence actions that disable the target, so the box must also come
  // back.
  for (const auto& c : actions) {
    page->action_combo->setCurrentIndex(page->action_combo->findData(int(c.action)));
    EXPECT_EQ(page->target_combo->isEnabled(), c.target_enabled) << int(c.action);
    EXPECT_EQ(page->target_combo->toolTip(), QString::fromUtf8(c.tooltip));
  }
}

TEST_F(ClosedLoopTabTest, PatternNamesAreUniqueInOrderAndKeepTheTypedTarget) {
  page->target_combo->setEditText(QStringLiteral("手写"));
  QSignalSpy edits(page->target_combo, &QComboBox::currentTextChanged);
  // The first occurrence decides the position and nothing is sorted: B, A, B, C, A becomes B, A,
  // C.
  page->set_pattern_names({"B", "A", "B", "C", "A"});
  EXPECT_EQ(combo_items(page->target_combo), (QStringList{"B", "A", "C"}));
  EXPECT_EQ(page->target_combo->currentText(), QStringLiteral("手写"));
  // Refilling a combo normally alters its current text on the way; listeners must not see those
  // steps.
  EXPECT_EQ(edits.count(), 0);
}

TEST_F(ClosedLoopTabTest, NewRuleGetsAFreshIdAndShowsInTheTable) {
  QSignalSpy changed(page.get(), &ClosedLoopTab::content_changed);
  // The blanks around the name must be trimmed before the rule is stored. The key stays at the
  // form's default, GCaMP:ROI 1.
  fill({.name = QStringLiteral("  高荧光  "),
        .op = ClosedLoopOperator::OUTSIDE,
        .threshold = 1.0,
        .threshold_high = 2.0});
  click(page->add_btn);
  fill({.name = QStringLiteral("次要"),
        .key = QStringLiteral("GCaMP:ROI 2"),
        .action = ClosedLoopAction::DISPLAY_PATTERN,
        .target = QStringLiteral(" 图案A ")});
  click(page->add_btn);

  ASSERT_EQ(page->rules().size(), 2u);
  EXPECT_EQ(changed.count(), 2);
  // Ids made by the page are twelve lower-case hex digits. They must differ, since activation
  // counts are looked up by id.
  for (const ClosedLoopRule& r : page->rules()) {
    EXPECT_EQ(r.rule_id.size(), 12u);
    EXPECT_EQ(r.rule_id.find_first_not_of("0123456789abcdef"), std::string::npos) << r.rule_id;
  }
  EXPECT_NE(page->rules()[0].rule_id, page->rules()[1].rule_id);
  EXPECT_EQ(page->rules()[0].name, "高荧光");
  EXPECT_EQ(page->rules()[1].action_target, "图案A");
  // The controller decides on events, so a rule that reached the page's list alone would never
  // fire.
  EXPECT_EQ(page->controller().rules(), page->rules());

  // An interval operator prints both bounds, 1..2. The second rule's form has an upper value of
  // 0.0, yet a one-sided operator prints the threshold alone: ≥ 0.5.
  const QStringList row0 = {
      "✓", "高荧光", "roi:GCaMP:ROI 1", "区间外 1..2", "1", "1000 ms", "1", "写入 Session 标记",
      "0"};
  const QStringList row1 = {"✓",       "次要", "roi:GCaMP:ROI 2",    "≥ 0.5", "1",
                            "1000 ms", "1",    "上传并显示指定图案", "0"};
  for (int column = 0; column < 9; ++column) {
    EXPECT_EQ(cell(*page, 0, column), row0[column]);
    EXPECT_EQ(cell(*page, 1, column), row1[column]);
  }
  EXPECT_EQ(page->rule_table->selectionModel()->selectedRows().front().row(), 1);
  EXPECT_TRUE(page->arm_btn->isEnabled());
}

TEST_F(ClosedLoopTabTest, RefusedFormsOnlyTalkOnTheStatusLine) {
  page->set_project_state(section({rule("a1", "已有", "k")}));
  QSignalSpy changed(page.get(), &ClosedLoopTab::content_changed);
  struct Case {
    Form form;
    // A pointer to member lets each case name its button; the loop applies it to the page with
    // ->*.
    QPushButton* ClosedLoopTab::*button;
    const char* status;
  } cases[] = {
      {{.name = QStringLiteral("  ")},
       &ClosedLoopTab::add_btn,
       "无法新建规则：闭环规则名称不能为空"},
      {{.key = QStringLiteral(" ")},
       &ClosedLoopTab::add_btn,
       "无法新建规则：闭环规则事件源不能为空"},
      {{.op = ClosedLoopOperator::BETWEEN, .threshold = 2.0, .threshold_high = 1.0},
       &ClosedLoopTab::add_btn,
       "无法新建规则：区间上限不能小于下限"},
      {{.action = ClosedLoopAction::DISPLAY_PATTERN, .target = QStringLiteral(" ")},
       &ClosedLoopTab::add_btn,
       "无法新建规则：显示图案动作必须指定目标图案"},
      {{}, &ClosedLoopTab::update_btn, "请先选择一条规则。"},
  };
  // The last case expects the request to select a rule first, so no row may be selected when the
  // loop starts.
  page->rule_table->clearSelection();
  for (const Case& c : cases) {
    fill(c.form);
    click(page.get()->*c.button);
    EXPECT_EQ(page->status_label->text(), QString::fromUtf8(c.status));
  }
  // An update refused by the record keeps the rule as it was.
  select_row(0);
  // Comes after select_row, which loads the rule into the form. The other fields now differ from
  // the stored rule, such as key GCaMP:ROI 1 instead of k, so a half-applied update would show in
  // the final comparison.
  fill({.name = QString()});
  click(page->update_btn);
  EXPECT_EQ(page->status_label->text(), QStringLiteral("无法更新规则：闭环规则名称不能为空"));
  // Without a selection, delete does nothing.
  page->rule_table->clearSelection();
  // The button stays enabled without a selection, so the handler itself has to cope with finding
  // none.
  click(page->delete_btn);

  EXPECT_EQ(page->rules(), (std::vector<ClosedLoopRule>{rule("a1", "已有", "k")}));
  EXPECT_EQ(changed.count(), 0);
}

TEST_F(ClosedLoopTabTest, SelectingFillsTheFormAndUpdateKeepsIdAndCounts) {
  ClosedLoopRule first = rule("aaaa", "第一", "GCaMP:ROI 1", ClosedLoopOperator::BETWEEN, 0.25);
  // These values differ from what a new form holds (1 sample, 1000 ms, 1 activation, enabled,
  // session marker), so a field that selecting does not fill is noticed.
  first.consecutive_samples = 3;
  first.cooldown_ms = 250;
  first.max_activations = 7;
  first.retrigger_while_true = true;
  first.enabled = false;
  first.action = ClosedLoopAction::DISPLAY_PATTERN;
  first.action_target = "图案B";
  ClosedLoopRule second = rule("bbbb", "第二", "k2", ClosedLoopOperator::GREATER_THAN, 5.0);
  second.source = ClosedLoopSource::DAQ;
  second.max_activations = 5;
  page->set_project_state(section({first, second}));

  select_row(0);
  EXPECT_EQ(page->name_edit->text(), QStringLiteral("第一"));
  EXPECT_FALSE(page->enabled_check->isChecked());
  EXPECT_EQ(page->source_combo->currentData().toInt(), int(ClosedLoopSource::ROI));
  EXPECT_EQ(page->key_combo->currentText(), QStringLiteral("GCaMP:ROI 1"));
  EXPECT_EQ(page->operator_combo->currentText(), QStringLiteral("区间内"));
  EXPECT_EQ(page->threshold_spin->value(), 0.25);
  EXPECT_EQ(page->threshold_high_spin->value(), 1.25);
  EXPECT_FALSE(page->threshold_high_spin->isHidden());
  EXPECT_EQ(page->samples_spin->value(), 3);
  EXPECT_EQ(page->cooldown_spin->value(), 250);
  EXPECT_EQ(page->max_activations_spin->value(), 7);
  EXPECT_TRUE(page->retrigger_check->isChecked());
  EXPECT_EQ(page->action_combo->currentText(), QStringLiteral("上传并显示指定图案"));
  EXPECT_EQ(page->target_combo->currentText(), QStringLiteral("图案B"));

  // The second rule fires twice; an update of it keeps its id and its activation count, and
  // disarms.
  page->arm();
  // Rule bbbb asks for more than 5: the first 9.0 fires, 1.0 makes the condition false, and the
  // next 9.0 fires as a new crossing. That makes two activations, within the limit of five.
  page->ingest_event(event("k2", 9.0, false, 1, ClosedLoopSource::DAQ));
  page->ingest_event(event("k2", 1.0, false, 2, ClosedLoopSource::DAQ));
  page->ingest_event(event("k2", 9.0, false, 3, ClosedLoopSource::DAQ));
  ASSERT_EQ(page->controller().activation_count("bbbb"), 2);
  select_row(1);
  EXPECT_EQ(page->source_combo->currentData().toInt(), int(ClosedLoopSource::DAQ));
  page->name_edit->setText(QStringLiteral("第二（改）"));
  QSignalSpy changed(page.get(), &ClosedLoopTab::content_changed);
  click(page->update_btn);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_FALSE(page->controller().armed);
  EXPECT_EQ(page->rules()[1].rule_id, "bbbb");
  EXPECT_EQ(page->rules()[1].name, "第二（改）");
  EXPECT_EQ(page->rules()[0], first);
  // The count belongs to the id, so it survives the change of name.
  EXPECT_EQ(cell(*page, 1, ClosedLoopTab::FIRED), QStringLiteral("2"));
  EXPECT_EQ(page->rule_table->selectionModel()->selectedRows().front().row(), 1);
}

TEST_F(ClosedLoopTabTest, DeleteSelectsTheNextRowAndTheLastDeleteDisablesArm) {
  page->set_project_state(section({rule("a", "A", "k"), rule("b", "B", "k"), rule("c", "C", "k")}));
  QSignalSpy changed(page.get(), &ClosedLoopTab::content_changed);
  // Needs a selected row: front() on an empty list is not allowed, so this is not called after the
  // last delete.
  auto selected = [&] { return page->rule_table->selectionModel()->selectedRows().front().row(); };
  select_row(1);
  click(page->delete_btn);
  // Deleting B leaves A and C. C moves up to row 1 and is selected there.
  EXPECT_EQ(cell(*page, selected(), 1), QStringLiteral("C"));
  click(page->delete_btn);  // the last row went: the new last is selected
  EXPECT_EQ(cell(*page, selected(), 1), QStringLiteral("A"));
  EXPECT_TRUE(page->arm_btn->isEnabled());
  click(page->delete_btn);
  EXPECT_TRUE(page->rules().empty());
  EXPECT_TRUE(page->controller().rules().empty());
  EXPECT_FALSE(page->arm_btn->isEnabled());
  EXPECT_EQ(changed.count(), 3);
}

TEST_F(ClosedLoopTabTest, DisarmedEventsOnlyUpdateTheStatusAndTheEventNames) {
  page->set_project_state(section({rule("a", "A", "GCaMP:ROI 1")}));
  QSignalSpy decisions(page.get(), &ClosedLoopTab::decision_emitted);
  // The value meets the threshold of 1.0, but nothing is armed, so no decision comes back.
  EXPECT_TRUE(page->ingest_event(event("GCaMP:ROI 1", 5.0)).empty());
  EXPECT_EQ(page->status_label->text(),
            QStringLiteral("最近事件：roi:GCaMP:ROI 1=5；产生 0 个决策。"));

  // Simulated events are remembered but not evaluated, even while armed.
  page->arm();
  // Also checks the number format of six significant digits: 1/3 shows as 0.333333, and 12345678
  // below as 1.23457e+07.
  EXPECT_TRUE(page->ingest_event(event("GCaMP:ROI 0", 1.0 / 3.0, true)).empty());
  EXPECT_EQ(page->status_label->text(), QStringLiteral("已忽略模拟事件：roi:GCaMP:ROI 0=0.333333"));
  page->ingest_event(event("dev:sample_count", 12345678.0, false, 5, ClosedLoopSource::DAQ));
  EXPECT_EQ(page->status_label->text(),
            QStringLiteral("最近事件：daq:dev:sample_count=1.23457e+07；产生 0 个决策。"));
  EXPECT_EQ(decisions.count(), 0);
  EXPECT_EQ(page->controller().activation_count("a"), 0);

  // The event-name list holds the selected type's known names, sorted; typed text stays.
  page->key_combo->setEditText(QStringLiteral("typed"));
  // ROI 0 arrived second and as an ignored simulated event, yet it is listed, and in first place.
  EXPECT_EQ(combo_items(page->key_combo), (QStringList{"GCaMP:ROI 0", "GCaMP:ROI 1"}));
  page->source_combo->setCurrentIndex(page->source_combo->findData(int(ClosedLoopSource::DAQ)));
  EXPECT_EQ(combo_items(page->key_combo), (QStringList{"dev:sample_count"}));
  EXPECT_EQ(page->key_combo->currentText(), QStringLiteral("typed"));
}

// The second signal argument says whether the decision may be executed. It is true only if the
// event is real and live execution is ticked, and the log shows it as EXECUTE or DRY-RUN.
TEST_F(ClosedLoopTabTest, ExecuteOnlyForLiveNonSimulatedEvents) {
  ClosedLoopRule marker = rule("a", "标记", "k", ClosedLoopOperator::GREATER_THAN, 0.0);
  marker.max_activations = 100;
  // 0.5 stays above 0 for all three events, so without retriggering the condition would never turn
  // false and only the first event would fire.
  marker.retrigger_while_true = true;
  marker.action_target = "m1";
  page->set_project_state(section({marker}));
  QSignalSpy decisions(page.get(), &ClosedLoopTab::decision_emitted);
  click(page->arm_btn);
  EXPECT_EQ(log_lines(*page).back(), QStringLiteral("[ARM] 闭环规则已清零并开始监听事件。"));
  EXPECT_TRUE(page->disarm_btn->isEnabled());
  EXPECT_TRUE(page->live_check->isEnabled());
  EXPECT_FALSE(page->arm_btn->isEnabled());

  // Needed for the first case: a simulated event is otherwise ignored and gives no decision to
  // look at.
  page->simulated_check->setChecked(true);
  page->live_check->setChecked(true);
  // The order matters, as the activation number at the end of each line runs on through the cases
  // from #1 to #3.
  struct Case {
    bool simulated;
    bool live;
    const char* line;
  } cases[] = {
      {true, true, "[DRY-RUN] 标记: roi:k=0.5 → 写入 Session 标记 m1 (#1)"},
      {false, false, "[DRY-RUN] 标记: roi:k=0.5 → 写入 Session 标记 m1 (#2)"},
      {false, true, "[EXECUTE] 标记: roi:k=0.5 → 写入 Session 标记 m1 (#3)"},
  };
  std::int64_t ns = 0;
  for (const Case& c : cases) {
    page->live_check->setChecked(c.live);
    const auto out = page->ingest_event(event("k", 0.5, c.simulated, ns += 1));
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(decisions.count(), 1);
    // takeFirst empties the spy again, which is why the count above is 1 in each pass.
    const QList<QVariant> args = decisions.takeFirst();
    EXPECT_EQ(args[0].value<ClosedLoopDecisionPtr>(), out[0]);
    EXPECT_EQ(args[1].toBool(), !c.simulated && c.live);
    EXPECT_EQ(log_lines(*page).back(), QString::fromUtf8(c.line));
    EXPECT_EQ(page->status_label->text(), QStringLiteral("最近事件：roi:k=0.5；产生 1 个决策。"));
  }

  // Disarm unticks live execution only; the counts stay until the next arm.
  click(page->disarm_btn);
  EXPECT_FALSE(page->live_check->isChecked());
  EXPECT_FALSE(page->live_check->isEnabled());
  EXPECT_TRUE(page->simulated_check->isChecked());
  EXPECT_EQ(page->status_label->text(), QStringLiteral("未 Arm；规则不会产生动作。"));
  EXPECT_EQ(cell(*page, 0, ClosedLoopTab::FIRED), QStringLiteral("3"));
  click(page->arm_btn);
  EXPECT_EQ(cell(*page, 0, ClosedLoopTab::FIRED), QStringLiteral("0"));
}

TEST_F(ClosedLoopTabTest, TwoFiringRulesLogAndEmitInOrderThenRefreshTheTableOnce) {
  page->set_project_state(section({rule("a", "第一条", "k"), rule("x", "无关", "other"),
                                   rule("b", "第二条", "k", ClosedLoopOperator::LESS_EQUAL, 9.0)}));
  page->arm();
  QSignalSpy decisions(page.get(), &ClosedLoopTab::decision_emitted);
  // Attached after arm, so that whatever arming does to the table is not counted.
  QSignalSpy refreshes(page->rule_model, &QAbstractItemModel::dataChanged);
  // Arming writes to the log too, so the new lines are cut out by this offset.
  const int lines_before = log_lines(*page).size();

  page->ingest_event(event("nothing", 0.5, false, 10));  // no rule listens
  EXPECT_EQ(refreshes.count(), 0);
  refreshes.clear();
  decisions.clear();

  // The value 2.0 satisfies both rules on k: the first wants at least 1, the third at most 9. The
  // rule between them listens to another key.
  const auto out = page->ingest_event(event("k", 2.0, false, 20));
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(decisions.count(), 2);
  EXPECT_EQ(decisions[0][0].value<ClosedLoopDecisionPtr>()->rule_id, "a");
  EXPECT_EQ(decisions[1][0].value<ClosedLoopDecisionPtr>()->rule_id, "b");
  EXPECT_EQ(refreshes.count(), 1);
  const QStringList lines = log_lines(*page).mid(lines_before);
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[0].startsWith(QStringLiteral("[DRY-RUN] 第一条: ")));
  EXPECT_TRUE(lines[1].startsWith(QStringLiteral("[DRY-RUN] 第二条: ")));
  EXPECT_EQ(page->status_label->text(), QStringLiteral("最近事件：roi:k=2；产生 2 个决策。"));
  EXPECT_EQ(cell(*page, 0, ClosedLoopTab::FIRED), QStringLiteral("1"));
  EXPECT_EQ(cell(*page, 2, ClosedLoopTab::FIRED), QStringLiteral("1"));
}

TEST_F(ClosedLoopTabTest, TheLogKeepsTheLatestFiveHundredLines) {
  ClosedLoopRule always = rule("a", "A", "k", ClosedLoopOperator::GREATER_EQUAL, 0.0);
  // Has to be at least 600, or the rule would stop firing before the loop ends.
  always.max_activations = 100000;
  always.retrigger_while_true = true;
  page->set_project_state(section({always}));
  page->arm();
  for (int i = 1; i <= 600; ++i) page->ingest_event(event("k", 1.0, false, i));
  const QStringList lines = log_lines(*page);
  ASSERT_EQ(lines.size(), ClosedLoopTab::MAX_LOG_LINES);
  // 600 decisions against a limit of 500 lines push out the first 100, so the oldest one left is
  // #101.
  EXPECT_TRUE(lines.front().endsWith(QStringLiteral("(#101)")));
  EXPECT_TRUE(lines.back().endsWith(QStringLiteral("(#600)")));
}

TEST_F(ClosedLoopTabTest, TestEventsAreSimulatedAndAnEmptyKeyIsAWarning) {
  // The key matches the one that the test field holds at start, so an injected 2.5 can meet the
  // threshold of 1.0.
  page->set_project_state(
      section({rule("a", "A", "manual", ClosedLoopOperator::GREATER_EQUAL, 1.0)}));
  QSignalSpy decisions(page.get(), &ClosedLoopTab::decision_emitted);
  click(page->arm_btn);
  // With live execution on, a false execute flag below can only stem from the event being
  // simulated.
  page->live_check->setChecked(true);
  page->test_value_spin->setValue(2.5);
  click(page->inject_btn);  // simulated events are not allowed yet
  EXPECT_EQ(page->status_label->text(), QStringLiteral("已忽略模拟事件：roi:manual=2.5"));
  page->simulated_check->setChecked(true);
  click(page->inject_btn);
  ASSERT_EQ(decisions.count(), 1);
  EXPECT_FALSE(decisions[0][1].toBool());
  const ClosedLoopDecisionPtr decision = decisions[0][0].value<ClosedLoopDecisionPtr>();
  EXPECT_TRUE(decision->event.simulated());
  EXPECT_EQ(decision->event.metadata(), (support::Map{{"manual_test", true}}));

  const QString status = page->status_label->text();
  page->test_key_edit->setText(QStringLiteral("   "));
  {
    ScriptedPrompts prompts;
    // Two answers for two clicks. The second one calls click() directly, so an exception from the
    // slot would reach EXPECT_NO_THROW.
    prompts.answer(PromptKind::WARNING, QStringLiteral("无法注入测试值"));
    prompts.answer(PromptKind::WARNING, QStringLiteral("无法注入测试值"));
    click(page->inject_btn);
    ASSERT_EQ(prompts.records().size(), 1u);
    EXPECT_EQ(prompts.records()[0].text, QStringLiteral("闭环事件源名称不能为空"));
    // Nothing unwinds through the Qt frames that called the slot.
    EXPECT_NO_THROW(page->inject_btn->click());
    save_screenshot(*page, "closed_loop_empty_test_key");
  }
  EXPECT_EQ(decisions.count(), 1);
  // The refused injection sent no event, so the earlier status text still stands.
  EXPECT_EQ(page->status_label->text(), status);
}

// Arming and both ticks are consent given for one set of rules; another project must not inherit
// it.
TEST_F(ClosedLoopTabTest, ApplyingAProjectDisarmsAndClearsBothPermissions) {
  page->set_project_state(section({rule("a", "A", "k")}));
  page->arm();
  page->live_check->setChecked(true);
  page->simulated_check->setChecked(true);
  QSignalSpy changed(page.get(), &ClosedLoopTab::content_changed);
  page->set_project_state(section({rule("b", "B", "k")}));
  EXPECT_FALSE(page->controller().armed);
  EXPECT_FALSE(page->live_check->isChecked());
  EXPECT_FALSE(page->simulated_check->isChecked());
  EXPECT_EQ(page->controller().rules(), page->rules());
  // Loading is not an edit, so the project must not count as changed.
  EXPECT_EQ(changed.count(), 0);

  // A section the reader refuses changes nothing.
  const std::vector<ClosedLoopRule> before = page->rules();
  support::List too_many(257, rule("z", "Z", "k").to_dict());
  EXPECT_THROW(page->set_project_state(support::Map{{"rules", too_many}}), ValueError);
  EXPECT_THROW(page->set_project_state(support::Map{{"rules", "x"}}), TypeError);
  const support::Map nameless{{"rules", support::List{support::Map{{"id", "q"}}}}};
  EXPECT_THROW(page->set_project_state(nameless), ValueError);
  // A section has to be read completely before the page replaces its rules; otherwise a bad one
  // could leave them half changed.
  EXPECT_EQ(page->rules(), before);
  // No section: no rules.
  page->set_project_state({});
  EXPECT_TRUE(page->rules().empty());
  EXPECT_FALSE(page->arm_btn->isEnabled());
}

// Varied rules go through the project file and come back to a fresh page unchanged.
TEST_F(ClosedLoopTabTest, StateRoundTripsThroughTheProjectFile) {
  // The fixed seed repeats the same thresholds on each run with the same standard library.
  std::mt19937 rng(2026);
  std::uniform_real_distribution<double> value(-1e6, 1e6);
  // Quotes, a colon followed by a blank, non-ASCII signs and double blanks survive YAML only if
  // they are written with care. The appended index makes the names differ.
  const char* names[] = {"高荧光", "ROI \"1\"", "dF/F0 ≥ 0.2", "a: b", "yes", "多  空格"};
  std::vector<ClosedLoopRule> rules;
  for (int i = 0; i < 40; ++i) {
    ClosedLoopRule r;
    // Twelve hex digits like the page's own ids: i = 1 gives 000000001eef. For i = 0 it is all
    // zeros, which must come back as text and not as a number.
    r.rule_id = support::format("%012x", i * 7919);
    r.name = std::string(names[i % 6]) + std::to_string(i);
    // The casts here and below run through three sources, six operators and four actions, which
    // relies on enum values that start at 0 without gaps.
    r.source = static_cast<ClosedLoopSource>(i % 3);
    r.source_key = "GCaMP:ROI " + std::to_string(i % 5);
    r.op = static_cast<ClosedLoopOperator>(i % 6);
    r.threshold = value(rng);
    // Adding an absolute value keeps the upper bound from falling below the lower one, which is
    // refused for intervals.
    r.threshold_high = r.threshold + std::abs(value(rng));
    // Reaches 1 + 39 * 37 = 1444 samples at i = 39, where the cooldown is 39 * 2160000 = 84240000
    // ms, or 23.4 hours.
    r.consecutive_samples = 1 + i * 37 % 10000;
    r.cooldown_ms = i * 2'160'000;
    r.max_activations = 1 + i * 2500;
    r.retrigger_while_true = i % 2 == 1;
    r.action = static_cast<ClosedLoopAction>(i % 4);
    // The display action is refused without a target, so action value 1 always gets one. Every
    // third rule gets one too, which covers optional targets: i = 3 has one, i = 2 has none.
    r.action_target = i % 4 == 1 || i % 3 == 0 ? "图案 " + std::to_string(i) : "";
    r.enabled = i % 5 != 0;
    rules.push_back(r);
  }
  page->set_project_state(section(rules));
  // Removes the folder and p.yaml when it goes out of scope, so it has to live until the last
  // load_yaml.
  QTemporaryDir dir;
  const std::filesystem::path path = std::filesystem::path(dir.path().toStdString()) / "p.yaml";
  ExperimentPlan plan;
  plan.closed_loop_config = page->get_project_state();
  save_yaml(plan, path);

  ClosedLoopTab reopened;
  reopened.set_project_state(load_yaml(path, default_pattern_factory()).closed_loop_config);
  EXPECT_EQ(reopened.rules(), rules);
  EXPECT_EQ(reopened.get_project_state(), page->get_project_state());

  // The page itself sets no limit, but a project with more than 256 rules is not saved.
  std::vector<ClosedLoopRule> full;
  // r0 to r255 fill the project exactly to its limit; the rule added through the form is number
  // 257.
  for (int i = 0; i < 256; ++i) full.push_back(rule(support::format("r%d", i), "R", "k"));
  page->set_project_state(section(full));
  fill({});
  click(page->add_btn);
  EXPECT_EQ(page->rules().size(), 257u);
  plan.closed_loop_config = page->get_project_state();
  try {
    save_yaml(plan, path);
    ADD_FAILURE() << "a project with 257 rules was saved";
  } catch (const ValueError& error) {
    EXPECT_NE(std::string(error.what()).find("闭环规则最多 256 条"), std::string::npos);
  }
  // The refused save must leave the earlier file alone: it still holds the 40 rules from above.
  EXPECT_EQ(load_yaml(path, default_pattern_factory()).closed_loop_config, section(rules));
}

TEST_F(ClosedLoopTabTest, Screenshot) {
  page->set_pattern_names({"图案A", "图案B"});
  ClosedLoopRule a =
      rule("a", "ROI 1 高荧光", "GCaMP:ROI 1", ClosedLoopOperator::GREATER_EQUAL, 0.5);
  a.max_activations = 10;
  a.retrigger_while_true = true;
  a.action = ClosedLoopAction::DISPLAY_PATTERN;
  a.action_target = "图案A";
  ClosedLoopRule b = rule("b", "ROI 2 失活", "GCaMP:ROI 2", ClosedLoopOperator::OUTSIDE, 0.1);
  b.consecutive_samples = 3;
  b.cooldown_ms = 2000;
  ClosedLoopRule c =
      rule("c", "外部触发停止", "daq1:trigger_count", ClosedLoopOperator::GREATER_THAN, 4);
  c.source = ClosedLoopSource::EXTERNAL;
  c.action = ClosedLoopAction::STOP_SEQUENCE;
  page->set_project_state(section({a, b, c}));
  click(page->arm_btn);
  page->live_check->setChecked(true);
  std::int64_t ns = 0;
  // With threshold 0.5 and retriggering, 0.6, 0.7 and 0.9 fire while 0.2 and 0.4 do not, so rule a
  // has three activations before its last event.
  for (double v : {0.2, 0.6, 0.7, 0.4, 0.9})
    page->ingest_event(event("GCaMP:ROI 1", v, false, ns += 1));
  page->ingest_event(event("daq1:trigger_count", 5, false, ns += 1, ClosedLoopSource::EXTERNAL));
  // The last event is then logged as DRY-RUN, so the picture shows both kinds of line.
  page->live_check->setChecked(false);
  page->ingest_event(event("GCaMP:ROI 1", 1.25, false, ns += 1));
  select_row(0);
  save_screenshot(*page, "closed_loop_tab");
}

}  // namespace
}  // namespace dlpc900::testing
