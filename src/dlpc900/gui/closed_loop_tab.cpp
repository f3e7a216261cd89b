/*
 * Builds the page on which the operator edits closed-loop rules, arms them and watches what they
 * decide. The page's own rule list is the master copy: each edit makes a changed copy, checks it
 * and commits it, which disarms, hands the rules to the controller and rebuilds the table.
 * Incoming events go through one entry point that remembers their names, drops simulated ones
 * unless allowed, lets the controller process the rest and emits each decision with an execute
 * flag. The page only emits decisions, so acting on them is left to the receiver. Permission to
 * execute is cleared on every disarm and is not part of the project state.
 */
#include "dlpc900/gui/closed_loop_tab.hpp"

#include <QCheckBox>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <optional>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/gui/record_table_model.hpp"
#include "dlpc900/gui/wheel_guards.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/random.hpp"
#include "dlpc900/support/text.hpp"

namespace dlpc900::gui {
using domain::ClosedLoopAction;
using domain::ClosedLoopConfig;
using domain::ClosedLoopDecision;
using domain::ClosedLoopEvent;
using domain::ClosedLoopOperator;
using domain::ClosedLoopRule;
using domain::ClosedLoopSource;

namespace {

// Bounds the threshold boxes and the test value box to plus or minus 1e12.
constexpr double kValueLimit = 1'000'000'000'000.0;

// Pairs an enum member with its display text. The same tables fill the combo boxes and name
// members in the rule table and the log, so a label changed here changes everywhere.
template <class E>
struct Labelled {
  E member;
  const char* label;
};

constexpr Labelled<ClosedLoopSource> kSourceLabels[] = {{ClosedLoopSource::ROI, "相机 ROI 测量"},
                                                        {ClosedLoopSource::DAQ, "DAQ 数值"},
                                                        {ClosedLoopSource::EXTERNAL, "外部事件"}};
constexpr Labelled<ClosedLoopOperator> kOperatorLabels[] = {
    {ClosedLoopOperator::GREATER_THAN, ">"}, {ClosedLoopOperator::GREATER_EQUAL, "≥"},
    {ClosedLoopOperator::LESS_THAN, "<"},    {ClosedLoopOperator::LESS_EQUAL, "≤"},
    {ClosedLoopOperator::BETWEEN, "区间内"}, {ClosedLoopOperator::OUTSIDE, "区间外"}};
constexpr Labelled<ClosedLoopAction> kActionLabels[] = {
    {ClosedLoopAction::SESSION_MARKER, "写入 Session 标记"},
    {ClosedLoopAction::DISPLAY_PATTERN, "上传并显示指定图案"},
    {ClosedLoopAction::START_RESIDENT_SEQUENCE, "启动/继续驻留序列"},
    {ClosedLoopAction::STOP_SEQUENCE, "停止序列"}};

// Searches the table from the front; a member it does not list gives a null QString, not an error.
template <class E, std::size_t N>
QString label_of(E member, const Labelled<E> (&table)[N]) {
  for (const auto& entry : table)
    if (entry.member == member) return QString::fromUtf8(entry.label);
  return {};
}

// Stores the member itself as the item's data, as an int. combo_member and select_member go by
// that data and not by the position, so the entries of a label table can be reordered without
// changing what a choice means. The first item added to an empty box becomes the current one.
template <class E, std::size_t N>
void fill_combo(QComboBox* combo, const Labelled<E> (&table)[N]) {
  for (const auto& entry : table)
    combo->addItem(QString::fromUtf8(entry.label), static_cast<int>(entry.member));
}

// The member a combo box carries, or `message` as a ValueError when it holds no valid item.
template <class E>
E combo_member(const QComboBox* combo, const char* message) {
  const QVariant data = combo->currentData();
  if (!data.isValid()) throw ValueError(message);
  return static_cast<E>(data.toInt());
}

// Selects the item carrying `member`; a member the box does not list leaves it unchanged.
template <class E>
void select_member(QComboBox* combo, E member) {
  const int index = combo->findData(static_cast<int>(member));
  if (index >= 0) combo->setCurrentIndex(index);
}

QString text_of(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Six significant digits by default, for display only: 0.1234567 reads as 0.123457 while the event
// or rule keeps its full number.
QString general(double value, std::string_view spec = ".6g") {
  return text_of(support::format_value(value, spec));
}

// "roi:GCaMP:ROI 1=0.5", as the log and the status line name an event.
QString event_text(const ClosedLoopEvent& event) {
  return text_of(closed_loop_token(event.source())) + QLatin1Char(':') + text_of(event.key()) +
         QLatin1Char('=') + general(event.value());
}

// Tells the operators that need both thresholds from those that use the lower box alone. The
// condition text and the visibility of the upper box both rest on it, so a new range operator has
// to be added here.
bool two_sided(ClosedLoopOperator op) {
  return op == ClosedLoopOperator::BETWEEN || op == ClosedLoopOperator::OUTSIDE;
}

// The steady clock does not jump when the system time is set, so differences between two stamps
// stay meaningful. The value is no calendar time and must not be shown or stored as one.
std::int64_t monotonic_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

template <class Box>
Box* value_box(QWidget* parent, const QString& name) {
  auto* box = new Box(parent);
  box->setObjectName(name);
  return box;
}

// The range is set explicitly because a Qt double spin box starts at 0 to 99.99 and would clamp
// negative or large thresholds. Six decimals are shown, which can be fewer than a stored threshold
// has.
ClickArmedWheelDoubleSpinBox* threshold_box(QWidget* parent, const QString& name) {
  auto* box = value_box<ClickArmedWheelDoubleSpinBox>(parent, name);
  box->setRange(-kValueLimit, kValueLimit);
  box->setDecimals(6);
  box->setValue(0.0);
  return box;
}

// The range has to be set before the value: a Qt spin box starts at 0 to 99, so the cooldown's
// initial 1000 would otherwise be clamped to 99.
ClickArmedWheelSpinBox* count_box(QWidget* parent, const QString& name, int minimum, int maximum,
                                  int value) {
  auto* box = value_box<ClickArmedWheelSpinBox>(parent, name);
  box->setRange(minimum, maximum);
  box->setValue(value);
  return box;
}

QLabel* wrapped_label(const QString& text, QWidget* parent, const QString& name) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setWordWrap(true);
  return label;
}

}  // namespace

QString closed_loop_label(ClosedLoopSource source) { return label_of(source, kSourceLabels); }
QString closed_loop_label(ClosedLoopOperator op) { return label_of(op, kOperatorLabels); }
QString closed_loop_label(ClosedLoopAction action) { return label_of(action, kActionLabels); }

// Gives "≥ 0.5" for a one-sided rule and "区间内 1..2.5" for a range from 1 to 2.5. The upper
// threshold is left out for one-sided operators, even when the rule holds one.
QString closed_loop_condition_text(const ClosedLoopRule& rule) {
  QString text = closed_loop_label(rule.op) + QLatin1Char(' ') + general(rule.threshold, "g");
  if (two_sided(rule.op)) text += QStringLiteral("..") + general(rule.threshold_high, "g");
  return text;
}

// The widgets must exist before anything else runs, since the later calls all use them. The two
// on_..._changed calls are made by hand because build_ui connects the signals only after it has
// filled the boxes, so the initial choices reached no slot.
ClosedLoopTab::ClosedLoopTab(QWidget* parent) : Page(parent) {
  // Registers the shared decision pointer with Qt's type system, so that decision_emitted can also
  // be delivered over a queued connection.
  qRegisterMetaType<ClosedLoopDecisionPtr>();
  build_ui();
  refresh_table(-1);
  on_operator_changed();
  on_action_changed();
  refresh_runtime_controls();
}

// The table's cell callback captures this page and reads its rules and controller. The model is a
// child object, which Qt deletes only after the page's own members are gone, so the callback is
// replaced with an empty one while those members still exist.
ClosedLoopTab::~ClosedLoopTab() { rule_model->reset(0, {}); }

// ---- Building ----

void ClosedLoopTab::build_ui() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("closedLoopScrollArea"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // The content follows the width of the view, so long texts wrap instead of scrolling sideways.
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(scroll);

  auto* content = new QWidget(scroll);
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(12, 10, 12, 16);
  layout->setSpacing(10);
  scroll->setWidget(content);

  intro_label = wrapped_label(
      QStringLiteral("闭环控制：接收相机 ROI、DAQ 数值或外部事件，经过连续样本、冷却时间和最大触"
                     "发次数限制后，触发已有图案/驻留序列动作。规则计算不直接访问 USB；实机动作"
                     "仍由主串行命令队列执行。"),
      content, QStringLiteral("closedLoopIntroLabel"));
  layout->addWidget(intro_label);
  safety_note_label = wrapped_label(
      QStringLiteral("安全默认：仅记录决策。每次启动软件后都必须重新勾选“允许本次运行执行 DMD "
                     "动作”；模拟器数据默认不参与闭环，项目文件不能自动开启这两个运行时权限。"),
      content, QStringLiteral("closedLoopSafetyNoteLabel"));
  safety_note_label->setStyleSheet(QStringLiteral("color: #b45309;"));
  layout->addWidget(safety_note_label);

  // ---- The rule table ----
  rule_model = new RecordTableModel(
      {QStringLiteral("启用"), QStringLiteral("规则"), QStringLiteral("事件源"),
       QStringLiteral("条件"), QStringLiteral("连续样本"), QStringLiteral("冷却"),
       QStringLiteral("上限"), QStringLiteral("动作"), QStringLiteral("已触发")},
      this);
  rule_table = make_record_table(rule_model, QStringLiteral("closedLoopRuleTable"), content);
  // One row at most can be selected; selected_row relies on this when it takes the first selected
  // row as the only one.
  rule_table->setSelectionMode(QAbstractItemView::SingleSelection);
  rule_table->setMinimumHeight(180);
  QHeaderView* header = rule_table->horizontalHeader();
  for (int column = ENABLED; column <= FIRED; ++column) {
    const bool stretch =
        column == NAME || column == SOURCE || column == CONDITION || column == ACTION;
    header->setSectionResizeMode(column,
                                 stretch ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
  }
  layout->addWidget(rule_table);
  // The selection model belongs to the model the table has now. Giving the table another model
  // later would replace it, and this connection would not follow.
  connect(rule_table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &ClosedLoopTab::on_selection_changed);

  // ---- The rule form ----
  editor_box = new QGroupBox(QStringLiteral("规则编辑"), content);
  editor_box->setObjectName(QStringLiteral("closedLoopEditorBox"));
  auto* grid = new QGridLayout(editor_box);
  grid->setSpacing(8);
  auto label = [&](const char* text) { return new QLabel(QString::fromUtf8(text), editor_box); };

  name_edit = new QLineEdit(editor_box);
  name_edit->setObjectName(QStringLiteral("closedLoopNameEdit"));
  enabled_check = new QCheckBox(QStringLiteral("启用"), editor_box);
  enabled_check->setObjectName(QStringLiteral("closedLoopEnabledCheck"));
  enabled_check->setChecked(true);
  grid->addWidget(label("名称"), 0, 0);
  grid->addWidget(name_edit, 0, 1, 1, 3);
  grid->addWidget(enabled_check, 0, 4);

  source_combo = value_box<ClickArmedWheelComboBox>(editor_box, QStringLiteral("closedLoopSource"));
  fill_combo(source_combo, kSourceLabels);
  key_combo = value_box<ClickArmedWheelComboBox>(editor_box, QStringLiteral("closedLoopKey"));
  key_combo->setEditable(true);
  // Text typed by the operator is accepted as the key but not added to the list, which holds only
  // names of events that have arrived.
  key_combo->setInsertPolicy(QComboBox::NoInsert);
  grid->addWidget(label("事件类型"), 1, 0);
  grid->addWidget(source_combo, 1, 1);
  grid->addWidget(label("事件名称"), 1, 2);
  grid->addWidget(key_combo, 1, 3, 1, 2);

  operator_combo =
      value_box<ClickArmedWheelComboBox>(editor_box, QStringLiteral("closedLoopOperator"));
  fill_combo(operator_combo, kOperatorLabels);
  select_member(operator_combo, ClosedLoopOperator::GREATER_EQUAL);
  threshold_spin = threshold_box(editor_box, QStringLiteral("closedLoopThreshold"));
  threshold_high_spin = threshold_box(editor_box, QStringLiteral("closedLoopThresholdHigh"));
  grid->addWidget(label("条件"), 2, 0);
  grid->addWidget(operator_combo, 2, 1);
  grid->addWidget(label("阈值 / 上限"), 2, 2);
  grid->addWidget(threshold_spin, 2, 3);
  grid->addWidget(threshold_high_spin, 2, 4);

  samples_spin = count_box(editor_box, QStringLiteral("closedLoopSamples"), 1, 10000, 1);
  // The upper bound is one day in milliseconds: 24 × 3600 × 1000 = 86,400,000. Zero is allowed
  // here, while the sample count and the activation limit start at 1.
  cooldown_spin = count_box(editor_box, QStringLiteral("closedLoopCooldown"), 0, 86'400'000, 1000);
  cooldown_spin->setSuffix(QStringLiteral(" ms"));
  max_activations_spin =
      count_box(editor_box, QStringLiteral("closedLoopMaxActivations"), 1, 100000, 1);
  auto* limits_row = new QHBoxLayout();
  limits_row->setSpacing(8);
  limits_row->addWidget(samples_spin);
  limits_row->addWidget(label("冷却"));
  limits_row->addWidget(cooldown_spin);
  limits_row->addWidget(label("最大次数"));
  limits_row->addWidget(max_activations_spin);
  grid->addWidget(label("连续样本"), 3, 0);
  grid->addLayout(limits_row, 3, 1, 1, 4);

  retrigger_check = new QCheckBox(QStringLiteral("条件持续满足时按冷却时间再次触发"), editor_box);
  retrigger_check->setObjectName(QStringLiteral("closedLoopRetriggerCheck"));
  grid->addWidget(retrigger_check, 4, 1, 1, 4);

  action_combo = value_box<ClickArmedWheelComboBox>(editor_box, QStringLiteral("closedLoopAction"));
  fill_combo(action_combo, kActionLabels);
  target_combo = value_box<ClickArmedWheelComboBox>(editor_box, QStringLiteral("closedLoopTarget"));
  target_combo->setEditable(true);
  target_combo->setInsertPolicy(QComboBox::NoInsert);
  grid->addWidget(label("动作"), 5, 0);
  grid->addWidget(action_combo, 5, 1);
  grid->addWidget(label("目标图案/标记"), 5, 2);
  grid->addWidget(target_combo, 5, 3, 1, 2);

  add_btn = new QPushButton(QStringLiteral("+ 新建规则"), editor_box);
  add_btn->setObjectName(QStringLiteral("closedLoopAddButton"));
  add_btn->setProperty("variant", QStringLiteral("primary"));
  update_btn = new QPushButton(QStringLiteral("应用到选中规则"), editor_box);
  update_btn->setObjectName(QStringLiteral("closedLoopUpdateButton"));
  delete_btn = new QPushButton(QStringLiteral("- 删除选中规则"), editor_box);
  delete_btn->setObjectName(QStringLiteral("closedLoopDeleteButton"));
  delete_btn->setProperty("variant", QStringLiteral("danger"));
  auto* buttons = new QHBoxLayout();
  buttons->addWidget(add_btn);
  buttons->addWidget(update_btn);
  buttons->addWidget(delete_btn);
  buttons->addStretch(1);
  grid->addLayout(buttons, 6, 0, 1, 5);
  grid->setColumnStretch(1, 1);
  grid->setColumnStretch(3, 1);
  layout->addWidget(editor_box);

  // ---- Run-time acceptance ----
  runtime_box = new QGroupBox(QStringLiteral("运行时验收"), content);
  runtime_box->setObjectName(QStringLiteral("closedLoopRuntimeBox"));
  auto* runtime = new QVBoxLayout(runtime_box);
  auto* arm_row = new QHBoxLayout();
  arm_btn = new QPushButton(QStringLiteral("Arm 规则"), runtime_box);
  arm_btn->setObjectName(QStringLiteral("closedLoopArmButton"));
  arm_btn->setProperty("variant", QStringLiteral("warning"));
  disarm_btn = new QPushButton(QStringLiteral("Disarm"), runtime_box);
  disarm_btn->setObjectName(QStringLiteral("closedLoopDisarmButton"));
  live_check = new QCheckBox(QStringLiteral("允许本次运行执行 DMD 动作"), runtime_box);
  live_check->setObjectName(QStringLiteral("closedLoopLiveCheck"));
  simulated_check = new QCheckBox(QStringLiteral("允许模拟数据（仅 Dry Run 验收）"), runtime_box);
  simulated_check->setObjectName(QStringLiteral("closedLoopSimulatedCheck"));
  arm_row->addWidget(arm_btn);
  arm_row->addWidget(disarm_btn);
  arm_row->addWidget(live_check);
  arm_row->addWidget(simulated_check);
  arm_row->addStretch(1);
  runtime->addLayout(arm_row);

  auto* test_form = new QFormLayout();
  auto* test_row = new QHBoxLayout();
  test_source_combo =
      value_box<ClickArmedWheelComboBox>(runtime_box, QStringLiteral("closedLoopTestSource"));
  fill_combo(test_source_combo, kSourceLabels);
  test_key_edit = new QLineEdit(QStringLiteral("manual"), runtime_box);
  test_key_edit->setObjectName(QStringLiteral("closedLoopTestKey"));
  test_value_spin = threshold_box(runtime_box, QStringLiteral("closedLoopTestValue"));
  inject_btn = new QPushButton(QStringLiteral("注入测试值"), runtime_box);
  inject_btn->setObjectName(QStringLiteral("closedLoopInjectButton"));
  test_row->addWidget(test_source_combo);
  test_row->addWidget(test_key_edit, 1);
  test_row->addWidget(test_value_spin);
  test_row->addWidget(inject_btn);
  test_form->addRow(QStringLiteral("手动事件"), test_row);
  runtime->addLayout(test_form);

  status_label = wrapped_label(QStringLiteral("未 Arm；规则不会产生动作。"), runtime_box,
                               QStringLiteral("closedLoopStatusLabel"));
  runtime->addWidget(status_label);
  log_view = new QPlainTextEdit(runtime_box);
  log_view->setObjectName(QStringLiteral("closedLoopLog"));
  log_view->setReadOnly(true);
  // When the limit is reached Qt drops the oldest lines, so a long run cannot grow the log without
  // end.
  log_view->setMaximumBlockCount(MAX_LOG_LINES);
  log_view->setMinimumHeight(120);
  runtime->addWidget(log_view);
  layout->addWidget(runtime_box);
  layout->addStretch(1);

  // Connected last, after every widget exists and holds its initial choice. Earlier, filling the
  // source box would have called rebuild_key_list before the key box was created.
  connect(source_combo, &QComboBox::currentIndexChanged, this, &ClosedLoopTab::rebuild_key_list);
  connect(operator_combo, &QComboBox::currentIndexChanged, this,
          &ClosedLoopTab::on_operator_changed);
  connect(action_combo, &QComboBox::currentIndexChanged, this, &ClosedLoopTab::on_action_changed);
  connect(add_btn, &QPushButton::clicked, this, &ClosedLoopTab::on_add_clicked);
  connect(update_btn, &QPushButton::clicked, this, &ClosedLoopTab::on_update_clicked);
  connect(delete_btn, &QPushButton::clicked, this, &ClosedLoopTab::on_delete_clicked);
  connect(arm_btn, &QPushButton::clicked, this, &ClosedLoopTab::arm);
  connect(disarm_btn, &QPushButton::clicked, this, &ClosedLoopTab::disarm);
  connect(inject_btn, &QPushButton::clicked, this, &ClosedLoopTab::on_inject_clicked);
}

// ---- Outside operations ----

void ClosedLoopTab::set_pattern_names(const QStringList& names) {
  pattern_names_.clear();
  for (const QString& name : names)
    if (!pattern_names_.contains(name)) pattern_names_ << name;
  // Clearing and refilling an editable box also changes its text, so what was typed or loaded is
  // saved first and put back last. The text stays even if the new list no longer has that name.
  const QString text = target_combo->currentText();
  const QSignalBlocker blocker(target_combo);
  target_combo->clear();
  target_combo->addItems(pattern_names_);
  target_combo->setEditText(text);
}

// The entry point for every event, injected test values included. The return value holds the same
// shared decisions that were emitted, in the same order; it is empty for an ignored event and when
// no rule fired.
std::vector<ClosedLoopDecisionPtr> ClosedLoopTab::ingest_event(const ClosedLoopEvent& event) {
  const std::pair<ClosedLoopSource, std::string_view> name{event.source(), event.key()};
  // The name is recorded before the simulated check, so a simulated source can be picked in the
  // form even while its values are being ignored.
  if (known_events_.find(name) == known_events_.end()) {
    known_events_.emplace(event.source(), event.key());
    // Only the selected event type's names are listed, so another type's new name changes nothing.
    if (source_combo->currentData() == static_cast<int>(event.source())) rebuild_key_list();
  }
  const QString described = event_text(event);
  // Returns before the controller is called, so an ignored event cannot count towards a rule's
  // consecutive samples or use up an activation.
  if (event.simulated() && !simulated_check->isChecked()) {
    status_label->setText(QStringLiteral("已忽略模拟事件：") + described);
    return {};
  }

  std::vector<ClosedLoopDecision> decisions = controller_.process(event);
  std::vector<ClosedLoopDecisionPtr> out;
  if (!decisions.empty()) {
    // Read once per event, so all its decisions carry the same mode even if a receiver of the
    // signal changes the check box meanwhile. A simulated event is a dry run whatever the box
    // says.
    const bool execute = live_check->isChecked() && !event.simulated();
    const QString mode = execute ? QStringLiteral("[EXECUTE] ") : QStringLiteral("[DRY-RUN] ");
    out.reserve(decisions.size());
    for (ClosedLoopDecision& decision : decisions) {
      // The decision is moved out of the local list into one immutable shared object, which the
      // returned list and the signal's receivers hold together.
      auto shared = std::make_shared<const ClosedLoopDecision>(std::move(decision));
      log_view->appendPlainText(mode + text_of(shared->rule_name) + QStringLiteral(": ") +
                                described + QStringLiteral(" → ") +
                                closed_loop_label(shared->action) + QLatin1Char(' ') +
                                text_of(shared->action_target) + QStringLiteral(" (#") +
                                QString::number(shared->activation_count) + QLatin1Char(')'));
      out.push_back(shared);
      emit decision_emitted(shared, execute);
    }
    // Brings the fired counts up to date. The rows themselves are unchanged, so no reset is needed
    // and the selection need not be restored.
    rule_model->refresh();
  }
  status_label->setText(QStringLiteral("最近事件：") + described + QStringLiteral("；产生 ") +
                        QString::number(out.size()) + QStringLiteral(" 个决策。"));
  return out;
}

// Only the rules are written. Armed state, counts and the two run-time check boxes stay out, so a
// saved project cannot carry a permission to act.
support::Map ClosedLoopTab::get_project_state() const {
  return ClosedLoopConfig(rules_).to_dict().as_map();
}

void ClosedLoopTab::set_project_state(const support::Map& state) {
  // Parsed before anything is touched: if the state is refused with an exception, the present
  // rules and the armed state remain as they were.
  ClosedLoopConfig config = ClosedLoopConfig::from_dict(support::Value(state));
  const ApplyingState applying(*this);
  disarm();
  rules_ = config.rules();
  controller_.set_rules(rules_);
  // Disarming has already cleared the live permission but not this one, so it is withdrawn here
  // and the loaded project starts with both off.
  simulated_check->setChecked(false);
  refresh_table(-1);
  refresh_runtime_controls();
}

void ClosedLoopTab::shutdown() { disarm(); }

// Hands the rules over again before arming. If the controller refuses them, the reason goes to the
// status line and the function returns before arming.
void ClosedLoopTab::arm() {
  try {
    controller_.set_rules(rules_);
  } catch (const Error& error) {
    status_label->setText(QStringLiteral("规则无效：") + QString::fromUtf8(error.what()));
    return;
  }
  controller_.arm();
  log_view->appendPlainText(QStringLiteral("[ARM] 闭环规则已清零并开始监听事件。"));
  rule_model->refresh();  // the counts start again from zero
  refresh_runtime_controls();
}

// Also withdraws the live permission, so it lasts for one arming at most and must be given again
// after every rule edit, project load or manual disarm.
void ClosedLoopTab::disarm() {
  controller_.disarm();
  live_check->setChecked(false);
  refresh_runtime_controls();
}

// ---- Views ----

void ClosedLoopTab::refresh_table(int select_row) {
  // The callback keeps no copies: it reads the current rules and activation counts whenever a cell
  // is asked for. A changed count therefore needs only a refresh, but a changed rule list needs
  // this reset at once, since the row count is fixed here and rows index the list unchecked.
  rule_model->reset(static_cast<int>(rules_.size()), [this](int row, int column, int role) {
    if (role != Qt::DisplayRole) return QVariant();
    const ClosedLoopRule& rule = rules_[static_cast<std::size_t>(row)];
    switch (column) {
      case ENABLED:
        return QVariant(rule.enabled ? QStringLiteral("✓") : QString());
      case NAME:
        return QVariant(text_of(rule.name));
      case SOURCE:
        return QVariant(text_of(closed_loop_token(rule.source)) + QLatin1Char(':') +
                        text_of(rule.source_key));
      case CONDITION:
        return QVariant(closed_loop_condition_text(rule));
      case SAMPLES:
        return QVariant(QString::number(rule.consecutive_samples));
      case COOLDOWN:
        return QVariant(QString::number(rule.cooldown_ms) + QStringLiteral(" ms"));
      case LIMIT:
        return QVariant(QString::number(rule.max_activations));
      case ACTION:
        return QVariant(closed_loop_label(rule.action));
      case FIRED:
        return QVariant(QString::number(controller_.activation_count(rule.rule_id)));
      default:
        return QVariant();
    }
  });
  // Selecting a row runs on_selection_changed, which loads that rule into the form. A row of -1,
  // or one past the end, selects nothing and leaves the form alone.
  if (select_row >= 0 && select_row < static_cast<int>(rules_.size()))
    rule_table->selectRow(select_row);
}

void ClosedLoopTab::refresh_runtime_controls() {
  const bool armed = controller_.armed;
  arm_btn->setEnabled(!rules_.empty() && !armed);
  disarm_btn->setEnabled(armed);
  live_check->setEnabled(armed);
  inject_btn->setEnabled(armed);
  simulated_check->setEnabled(true);
  // Written only while disarmed; when armed, the message about the latest event is left standing.
  if (!armed) status_label->setText(QStringLiteral("未 Arm；规则不会产生动作。"));
}

void ClosedLoopTab::rebuild_key_list() {
  const QVariant data = source_combo->currentData();
  QStringList keys;
  if (data.isValid()) {
    const auto source = static_cast<ClosedLoopSource>(data.toInt());
    // The names are ordered by source and then by key, so an empty key finds the first entry of
    // the chosen source and the loop ends at the first entry of another. With (ROI, a), (ROI, b)
    // and (DAQ, x) known, choosing ROI lists a and b.
    for (auto it = known_events_.lower_bound(std::pair{source, std::string_view()});
         it != known_events_.end() && it->first == source; ++it)
      keys << text_of(it->second);
  }
  const QString text = key_combo->currentText();
  const QSignalBlocker blocker(key_combo);
  key_combo->clear();
  key_combo->addItems(keys);
  key_combo->setEditText(text);
}

void ClosedLoopTab::on_operator_changed() {
  const QVariant data = operator_combo->currentData();
  threshold_high_spin->setVisible(data.isValid() &&
                                  two_sided(static_cast<ClosedLoopOperator>(data.toInt())));
}

void ClosedLoopTab::on_action_changed() {
  const QVariant data = action_combo->currentData();
  // A box without a valid choice is treated like an action that takes no target, which disables
  // the target box.
  const auto action = data.isValid() ? static_cast<ClosedLoopAction>(data.toInt())
                                     : ClosedLoopAction::STOP_SEQUENCE;
  target_combo->setEnabled(action == ClosedLoopAction::DISPLAY_PATTERN ||
                           action == ClosedLoopAction::SESSION_MARKER);
  target_combo->setToolTip(action == ClosedLoopAction::DISPLAY_PATTERN
                               ? QStringLiteral("选择图案设计页中已经存在的图案。")
                               : QStringLiteral("Session 标记可选；序列动作不需要目标。"));
}

void ClosedLoopTab::on_selection_changed() {
  const int row = selected_row();
  // Losing the selection leaves the form filled, so its contents can still serve as the start of a
  // new rule.
  if (row < 0) return;
  const ClosedLoopRule& rule = rules_[static_cast<std::size_t>(row)];
  name_edit->setText(text_of(rule.name));
  enabled_check->setChecked(rule.enabled);
  select_member(source_combo, rule.source);
  // Called directly because choosing the source sends no signal when it was already current. It
  // keeps the old key text, so the rule's own key must be written after it.
  rebuild_key_list();
  key_combo->setEditText(text_of(rule.source_key));
  select_member(operator_combo, rule.op);
  // Goes through the record of shown values rather than a plain setValue, so a threshold with more
  // than six decimals survives: 0.12345678 is displayed as 0.123457, yet rule_from_form gets the
  // full number back if the box is not edited.
  shown_rule_.show(threshold_spin, rule.threshold, 0.0);
  shown_rule_.show(threshold_high_spin, rule.threshold_high, 0.0);
  samples_spin->setValue(static_cast<int>(rule.consecutive_samples));
  cooldown_spin->setValue(static_cast<int>(rule.cooldown_ms));
  max_activations_spin->setValue(static_cast<int>(rule.max_activations));
  retrigger_check->setChecked(rule.retrigger_while_true);
  select_member(action_combo, rule.action);
  target_combo->setEditText(text_of(rule.action_target));
}

int ClosedLoopTab::selected_row() const {
  const QModelIndexList rows = rule_table->selectionModel()->selectedRows();
  return rows.isEmpty() ? -1 : rows.front().row();
}

// ---- Rule editing ----

ClosedLoopRule ClosedLoopTab::rule_from_form(const std::string& rule_id) const {
  ClosedLoopRule rule;
  rule.source = combo_member<ClosedLoopSource>(source_combo, "请选择事件类型");
  rule.op = combo_member<ClosedLoopOperator>(operator_combo, "请选择比较条件");
  rule.action = combo_member<ClosedLoopAction>(action_combo, "请选择动作");
  rule.rule_id = rule_id;
  rule.name = support::py_strip(name_edit->text().toStdString());
  rule.enabled = enabled_check->isChecked();
  rule.source_key = support::py_strip(key_combo->currentText().toStdString());
  // The boxes show six decimals; an untouched one gives back the selected rule's own threshold.
  rule.threshold = shown_rule_.value(threshold_spin).value_or(threshold_spin->value());
  rule.threshold_high =
      shown_rule_.value(threshold_high_spin).value_or(threshold_high_spin->value());
  rule.consecutive_samples = samples_spin->value();
  rule.cooldown_ms = cooldown_spin->value();
  rule.max_activations = max_activations_spin->value();
  rule.retrigger_while_true = retrigger_check->isChecked();
  rule.action_target = support::py_strip(target_combo->currentText().toStdString());
  rule.validate();
  return rule;
}

// The shared last step of adding, updating and deleting. Disarming comes first so that rules are
// not exchanged while armed, and the list is replaced before the table is rebuilt because the
// cells read it. Callers pass a list they have already checked.
void ClosedLoopTab::commit_rules(std::vector<ClosedLoopRule> rules, int select_row) {
  disarm();
  rules_ = std::move(rules);
  controller_.set_rules(rules_);
  refresh_table(select_row);
  refresh_runtime_controls();
  mark_changed();
}

void ClosedLoopTab::on_add_clicked() {
  // The edit is made on a copy, so a refused rule leaves the page, the controller and the armed
  // state untouched.
  std::vector<ClosedLoopRule> next = rules_;
  try {
    // Twelve hex digits of a random UUID, 48 bits, make a clash unlikely; the check of the whole
    // list below would still refuse one.
    next.push_back(rule_from_form(support::uuid4_hex().substr(0, 12)));
    const ClosedLoopConfig checked{next};  // the list's own checks (unique ids)
  } catch (const Error& error) {
    status_label->setText(QStringLiteral("无法新建规则：") + QString::fromUtf8(error.what()));
    return;
  }
  // Taken before the list is moved away, after which its size can no longer be relied on.
  const int row = static_cast<int>(next.size()) - 1;
  commit_rules(std::move(next), row);
}

void ClosedLoopTab::on_update_clicked() {
  const int row = selected_row();
  if (row < 0) {
    status_label->setText(QStringLiteral("请先选择一条规则。"));
    return;
  }
  std::vector<ClosedLoopRule> next = rules_;
  try {
    // Reuses the selected rule's id, so only its contents change and its place in the list stays
    // the same.
    next[static_cast<std::size_t>(row)] =
        rule_from_form(rules_[static_cast<std::size_t>(row)].rule_id);
    const ClosedLoopConfig checked{next};
  } catch (const Error& error) {
    status_label->setText(QStringLiteral("无法更新规则：") + QString::fromUtf8(error.what()));
    return;
  }
  commit_rules(std::move(next), row);
}

void ClosedLoopTab::on_delete_clicked() {
  const int row = selected_row();
  if (row < 0) return;
  std::vector<ClosedLoopRule> next = rules_;
  next.erase(next.begin() + row);
  // Selects the rule that moves into the freed row, or the new last one. Of three rules, deleting
  // row 0 selects row 0 and deleting row 2 gives min(2, 1) = 1; deleting the only rule gives
  // min(0, -1) = -1, no selection.
  const int select = std::min(row, static_cast<int>(next.size()) - 1);
  commit_rules(std::move(next), select);
}

void ClosedLoopTab::on_inject_clicked() {
  // The event itself refuses what the form holds (an empty key): the operator is told why and
  // nothing is ingested.
  std::optional<ClosedLoopEvent> event;
  try {
    // Built in place inside the try, so a missing event type and a refused key end in the same
    // warning.
    event.emplace(combo_member<ClosedLoopSource>(test_source_combo, "请选择事件类型"),
                  support::py_strip(test_key_edit->text().toStdString()), test_value_spin->value(),
                  monotonic_now_ns(), true, support::Map{{"manual_test", true}});
  } catch (const Error& error) {
    warning(this, QStringLiteral("无法注入测试值"), QString::fromUtf8(error.what()));
    return;
  }
  // Takes the same path as any other event, simulated check included. It stands outside the try,
  // so the warning above speaks only of a form that could not be turned into an event.
  ingest_event(*event);
}

}  // namespace dlpc900::gui
