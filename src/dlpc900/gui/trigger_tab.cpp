/*
 * Builds the trigger settings page: two input panels, two output panels, a write-permission check
 * box and a manual trigger panel. The page talks to no device itself; button clicks and edits
 * leave the panels as signals, which the page passes on with a channel number added. Values come
 * back through `update_from_device` after a read, or through the state setters, and both clamp
 * them to the spin box ranges. Each output panel also checks its edge order on every change, and
 * its Apply button and status line follow that result. The input minimum can move at run time, so
 * set it before restoring a stored input delay.
 */
#include "dlpc900/gui/trigger_tab.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <limits>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/manual_trigger_panel.hpp"
#include "dlpc900/gui/wheel_guards.hpp"
#include "dlpc900/trigger.hpp"

namespace dlpc900::gui {

namespace {

const QString kGrey = QStringLiteral("#888");
const QString kGreen = QStringLiteral("#15803d");
const QString kAmber = QStringLiteral("#b45309");
const QString kRed = QStringLiteral("#B42318");
// More than decoration: `validate_edge_order` recognises its own warning in the status label by
// this prefix, so other status texts that must outlive a passed check should not start with it.
const QString kWarningPrefix = QStringLiteral("⚠ ");

QString status_style(const QString& color) {
  return QStringLiteral("color: %1; font-size: 11px;").arg(color);
}

QLabel* make_hint(const QString& hint, QWidget* parent) {
  auto* label = new QLabel(hint, parent);
  label->setWordWrap(true);
  label->setStyleSheet(QStringLiteral("color: #4a90d9; font-size: 11px;"));
  return label;
}

// The integer of a stored value, or `fallback` when it is absent or not a number. Numbers beyond
// the 64-bit range saturate (their conversion would be undefined); the spin boxes clamp them.
std::int64_t int_of(const support::Map& state, const char* key, std::int64_t fallback) {
  // The limits bound both the saturation of big integers and the range check on floating-point
  // values below.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const support::Value* value = state.find(key);
  if (!value) return fallback;
  if (value->is_big_int()) return value->int_text().starts_with('-') ? kMin : kMax;
  if (value->is_int()) return value->as_int();
  if (value->is_float()) {
    // Fractions are cut towards zero, so 12.9 gives 12 and -12.9 gives -12. NaN has no integer
    // part and takes the fallback.
    const double d = std::trunc(value->as_double());
    if (std::isnan(d)) return fallback;
    // The comparison includes 2^63 because the largest 64-bit integer, 2^63 - 1, has no exact
    // double. The lower check is strict since -2^63 is exact and still fits.
    if (d >= 9223372036854775808.0) return kMax;  // 2^63
    if (d < -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(d);
  }
  // A stored true or false counts as 1 or 0 and does not take the fallback.
  if (value->is_bool()) return value->as_bool() ? 1 : 0;
  return fallback;
}

// An absent key counts as false, so a state without an edge or polarity entry selects the rising
// edge or the positive polarity.
bool bool_of(const support::Map& state, const char* key) {
  const support::Value* value = state.find(key);
  return value && value->truthy();
}

// Apply and Read, the grey status line and the hint, from `row` of a panel's grid on.
void add_panel_footer(QGridLayout& grid, int& row, const QString& hint, QPushButton*& apply,
                      QPushButton*& read, QLabel*& status) {
  // The grid must already be installed on its panel, because the panel is taken from the grid to
  // become the parent of the new widgets.
  QWidget* panel = grid.parentWidget();
  apply = new QPushButton(QStringLiteral("应用"), panel);
  read = new QPushButton(QStringLiteral("读取当前"), panel);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(apply);
  buttons->addWidget(read);
  buttons->addStretch(1);
  // `row` is a reference and moves past each line added, so the caller ends up with the total
  // number of rows. An empty hint adds no row.
  grid.addLayout(buttons, row++, 0, 1, 3);
  status = new QLabel(QStringLiteral("—"), panel);
  status->setWordWrap(true);
  status->setStyleSheet(status_style(kGrey));
  grid.addWidget(status, row++, 0, 1, 3);
  if (!hint.isEmpty()) grid.addWidget(make_hint(hint, panel), row++, 0, 1, 3);
}

// Clamps in 64 bits before narrowing. A value such as 5000000000 therefore becomes `high`, where a
// cast made first could wrap to an unrelated number. `low` must not exceed `high`.
int clamp_to(std::int64_t value, int low, int high) {
  return static_cast<int>(std::clamp<std::int64_t>(value, low, high));
}

}  // namespace

// Keyed by channel and inverted polarity. These texts only explain a refusal; the decision is made
// by `validate_output_edge_order`, so a change to its rules needs a matching change here. Channel
// 1 allows equal delays and channel 2 does not, and inverting the polarity swaps the direction of
// the comparison.
const std::map<std::pair<int, bool>, QString>& _EDGE_ORDER_REQUIREMENT_TEXT() {
  static const std::map<std::pair<int, bool>, QString> texts{
      {{1, false}, QStringLiteral("上升沿延时 ≤ 下降沿延时")},
      {{1, true}, QStringLiteral("上升沿延时 ≥ 下降沿延时")},
      {{2, false}, QStringLiteral("上升沿延时 < 下降沿延时")},
      {{2, true}, QStringLiteral("上升沿延时 > 下降沿延时")},
  };
  return texts;
}

// ---- No-wheel fields ----

NoWheelTriggerSpinBox::NoWheelTriggerSpinBox(QWidget* parent) : QSpinBox(parent) {
  // Sends an empty text through the setter below, so a field that is given no tooltip still gets
  // what `_no_wheel_tooltip` makes of an empty one.
  setToolTip(QString());
}

// `QWidget::setToolTip` is not virtual, so the text passes through the helper only when the call
// is made on this type, not through a base class pointer.
void NoWheelTriggerSpinBox::setToolTip(const QString& text) {
  QSpinBox::setToolTip(_no_wheel_tooltip(text));
}

// Ignoring the event leaves the value alone and lets Qt offer the wheel to the parent widget, so
// the page can scroll while the pointer is over the field.
void NoWheelTriggerSpinBox::wheelEvent(QWheelEvent* event) { event->ignore(); }

NoWheelTriggerComboBox::NoWheelTriggerComboBox(QWidget* parent) : QComboBox(parent) {
  setToolTip(QString());
}

void NoWheelTriggerComboBox::setToolTip(const QString& text) {
  QComboBox::setToolTip(_no_wheel_tooltip(text));
}

// As with the spin box, the selection stays put and the wheel goes on to the parent.
void NoWheelTriggerComboBox::wheelEvent(QWheelEvent* event) { event->ignore(); }

// ---- TRIG_IN panel ----

TriggerInputPanel::TriggerInputPanel(const QString& title, const QString& hint,
                                     bool supports_delay_field, int minimum_delay, QWidget* parent)
    : QGroupBox(title, parent),
      supports_delay(supports_delay_field),
      minimum_delay_us(minimum_delay) {
  auto* grid = new QGridLayout(this);
  int row = 0;

  auto* delay_label = new QLabel(QStringLiteral("延迟"), this);
  delay_spin = new NoWheelTriggerSpinBox(this);
  delay_spin->setObjectName(QStringLiteral("trigger_input_delay"));
  // The range comes before the value, since a spin box clamps a new value to the range it has at
  // that moment.
  delay_spin->setRange(minimum_delay_us, _MAX_INPUT_DELAY_US);
  delay_spin->setValue(minimum_delay_us);
  delay_spin->setSuffix(QStringLiteral(" μs"));
  delay_spin->setSingleStep(10);
  // Reports every accepted keystroke as a change, unlike the output panels, which wait for the
  // finished number.
  delay_spin->setKeyboardTracking(true);
  grid->addWidget(delay_label, row, 0);
  grid->addWidget(delay_spin, row, 1, 1, 2);
  // A panel without a delay still creates the field and merely hides it, so `delay_spin` is a
  // valid pointer in both cases and the grid rows stay the same.
  delay_label->setVisible(supports_delay);
  delay_spin->setVisible(supports_delay);
  ++row;

  grid->addWidget(new QLabel(QStringLiteral("边沿"), this), row, 0);
  rising_radio = new QRadioButton(QStringLiteral("⬆ 上升沿"), this);
  falling_radio = new QRadioButton(QStringLiteral("⬇ 下降沿"), this);
  auto* edges = new QButtonGroup(this);
  edges->addButton(rising_radio);
  edges->addButton(falling_radio);
  rising_radio->setChecked(true);
  grid->addWidget(rising_radio, row, 1);
  grid->addWidget(falling_radio, row, 2);
  ++row;

  add_panel_footer(*grid, row, hint, apply_btn, read_btn, status_label);
  grid->setColumnStretch(1, 1);
  grid->setColumnStretch(2, 1);

  // Connected after the starting values are set, so building the panel emits no `value_changed`.
  connect(delay_spin, &QSpinBox::valueChanged, this, [this] {
    if (supports_delay) emit value_changed();
  });
  // The two radio buttons exclude each other, so any switch toggles this one exactly once.
  // Connecting both would report each change twice.
  connect(falling_radio, &QRadioButton::toggled, this, [this] { emit value_changed(); });
  // A panel without a delay field sends 0 and not the value of its hidden spin box.
  connect(apply_btn, &QPushButton::clicked, this, [this] {
    emit apply_requested(supports_delay ? delay_spin->value() : 0, falling_radio->isChecked());
  });
  connect(read_btn, &QPushButton::clicked, this, [this] { emit read_requested(); });
}

void TriggerInputPanel::set_status_style(const QString& color) {
  status_label->setStyleSheet(status_style(color));
}

void TriggerInputPanel::set_status(const QString& text) { status_label->setText(text); }

void TriggerInputPanel::set_minimum_delay(std::int64_t minimum) {
  // Checked before anything is changed, so a rejected minimum leaves the panel as it was.
  if (minimum < 0 || minimum > _MAX_INPUT_DELAY_US)
    throw ValueError("TRIG_IN_1最小延时超出uint16范围");
  // Must be read before the minimum is replaced. A field resting on the old minimum moves with it:
  // with minimum and field at 100, a new minimum of 60 takes the field to 60. A field at 250 stays
  // at 250, and is raised by the spin box only if the new minimum is higher, say to 300.
  const bool follows = delay_spin->value() == minimum_delay_us;
  minimum_delay_us = static_cast<int>(minimum);
  delay_spin->setMinimum(minimum_delay_us);
  if (follows) delay_spin->setValue(minimum_delay_us);
}

void TriggerInputPanel::update_from_device(std::int64_t delay_us, bool falling_edge) {
  // Compares the raw reading, before clamping. With a minimum of 100 and a device value of 40, the
  // field shows 100 while the amber status line reports both the 40 that was read and the 100 kept
  // in the editor.
  const bool below_minimum = supports_delay && delay_us < minimum_delay_us;
  if (supports_delay)
    delay_spin->setValue(clamp_to(delay_us, delay_spin->minimum(), delay_spin->maximum()));
  (falling_edge ? falling_radio : rising_radio)->setChecked(true);
  const QString edge = falling_edge ? QStringLiteral("下降") : QStringLiteral("上升");
  const QString delay_part =
      supports_delay ? QStringLiteral("delay = %1 μs, ").arg(delay_us) : QString();
  if (below_minimum) {
    set_status_style(kAmber);
    status_label->setText(QStringLiteral("⚠ 设备原始读回: %1边沿 = %2；低于当前全帧安全写入下限 "
                                         "%3 μs，编辑框保持 %4 μs")
                              .arg(delay_part, edge)
                              .arg(minimum_delay_us)
                              .arg(delay_spin->value()));
  } else {
    set_status_style(kGreen);
    status_label->setText(QStringLiteral("✓ 读取: %1边沿 = %2").arg(delay_part, edge));
  }
}

// ---- TRIG_OUT panel ----

TriggerOutputPanel::TriggerOutputPanel(const QString& title, const QString& hint,
                                       int channel_number, QWidget* parent)
    : QGroupBox(title, parent), channel(channel_number) {
  // Later code relies on this check: the requirement text is looked up with `at`, which throws for
  // a channel that is not in the table.
  if (channel != 1 && channel != 2) throw ValueError("Trigger output channel must be 1 or 2");
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(16, 16, 16, 14);
  grid->setColumnMinimumWidth(0, 150);
  grid->setColumnStretch(1, 1);
  grid->setColumnStretch(2, 1);
  int row = 0;

  auto make_delay = [this](const char* name) {
    auto* spin = new NoWheelTriggerSpinBox(this);
    spin->setObjectName(QString::fromLatin1(name));
    spin->setRange(_MIN_OUTPUT_DELAY_US, _MAX_OUTPUT_DELAY_US);
    spin->setValue(0);
    spin->setSuffix(QStringLiteral(" μs"));
    spin->setSingleStep(1);
    // Holds back the change signal until the entry is finished by Enter, loss of focus or a step.
    // Otherwise typing 150 would have the edge order judged at 1 and 15 on the way.
    spin->setKeyboardTracking(false);
    return spin;
  };
  rising_delay_spin = make_delay("trigger_output_rising_delay");
  falling_delay_spin = make_delay("trigger_output_falling_delay");
  grid->addWidget(new QLabel(QStringLiteral("上升沿延时"), this), row, 0);
  grid->addWidget(rising_delay_spin, row++, 1, 1, 2);
  grid->addWidget(new QLabel(QStringLiteral("下降沿延时"), this), row, 0);
  grid->addWidget(falling_delay_spin, row++, 1, 1, 2);

  grid->addWidget(new QLabel(QStringLiteral("极性"), this), row, 0);
  normal_radio = new QRadioButton(QStringLiteral("正(active-high)"), this);
  invert_radio = new QRadioButton(QStringLiteral("反(active-low)"), this);
  auto* polarity = new QButtonGroup(this);
  polarity->addButton(normal_radio);
  polarity->addButton(invert_radio);
  normal_radio->setChecked(true);
  grid->addWidget(normal_radio, row, 1);
  grid->addWidget(invert_radio, row++, 2);

  add_panel_footer(*grid, row, hint, apply_btn, read_btn, status_label);
  // After the footer `row` equals the number of rows in use: six with a hint and five without. The
  // 30 pixels between the two minimum heights below match that one extra row.
  for (int r = 0; r < row; ++r) grid->setRowMinimumHeight(r, 30);
  setMinimumHeight(hint.isEmpty() ? 188 : 218);

  // Validation runs before the signal, so a listener to `value_changed` finds the Apply button and
  // the status line already up to date.
  const auto changed = [this] {
    validate_edge_order();
    emit value_changed();
  };
  connect(rising_delay_spin, &QSpinBox::valueChanged, this, changed);
  connect(falling_delay_spin, &QSpinBox::valueChanged, this, changed);
  connect(invert_radio, &QRadioButton::toggled, this, changed);
  connect(apply_btn, &QPushButton::clicked, this, &TriggerOutputPanel::on_apply);
  connect(read_btn, &QPushButton::clicked, this, [this] { emit read_requested(); });
  // The connections react only to later changes, so the starting values need a check of their own.
  // By the requirement table, 0 and 0 with positive polarity meet the channel 1 rule but not the
  // strict one of channel 2.
  validate_edge_order();
}

// Builds a configuration from the current fields and turns the validator's `ValueError` into a
// message for the user. An empty string means the order is valid; other exception types pass
// through to the caller.
QString TriggerOutputPanel::edge_order_error() const {
  const TriggerOutputConfig config{.invert = invert_radio->isChecked(),
                                   .rising_delay_us = rising_delay_spin->value(),
                                   .falling_delay_us = falling_delay_spin->value()};
  try {
    validate_output_edge_order(config, channel);
  } catch (const ValueError&) {
    return QStringLiteral("TRIG_OUT_%1 边沿顺序无效：极性%2要求 %3")
        .arg(channel)
        .arg(config.invert ? QStringLiteral("反") : QStringLiteral("正"))
        .arg(_EDGE_ORDER_REQUIREMENT_TEXT().at({channel, config.invert}));
  }
  return QString();
}

// Brings the Apply button and status line in step with the fields and returns whether the order is
// valid. It emits nothing, so it can be called from the change handler without looping.
bool TriggerOutputPanel::validate_edge_order() {
  const QString error = edge_order_error();
  if (!error.isEmpty()) {
    apply_btn->setEnabled(false);
    apply_btn->setToolTip(error);
    status_label->setStyleSheet(status_style(kRed));
    status_label->setText(kWarningPrefix + error);
    return false;
  }
  apply_btn->setEnabled(true);
  apply_btn->setToolTip(QString());
  // Clears only a warning. A status written for another reason stays, while a warning gives way to
  // the remembered text, or to a dash when there is none, in neutral grey.
  if (status_label->text().startsWith(kWarningPrefix)) {
    status_label->setStyleSheet(status_style(kGrey));
    status_label->setText(last_read_back_text_.isEmpty() ? QStringLiteral("—")
                                                         : last_read_back_text_);
  }
  return true;
}

// Checks again at the moment of the click, so `apply_requested` is not emitted for delays in an
// invalid order even if the button's state were out of date.
void TriggerOutputPanel::on_apply() {
  if (!validate_edge_order()) return;
  emit apply_requested(invert_radio->isChecked(), rising_delay_spin->value(),
                       falling_delay_spin->value());
}

void TriggerOutputPanel::set_status(const QString& text) {
  // Remembered as well as shown, so that this text returns once a later edge-order warning is
  // resolved. The member therefore holds other messages too, not just device readings.
  last_read_back_text_ = text;
  status_label->setText(text);
}

void TriggerOutputPanel::update_from_device(std::int64_t rising_delay_us,
                                            std::int64_t falling_delay_us, bool invert) {
  // Each setter that changes a value runs the validation and emits `value_changed`, so
  // half-updated pairs are judged on the way. Going from rise 0, fall 10 to rise 50, fall 80
  // passes through 50 and 10, which can raise a warning until the second value arrives.
  rising_delay_spin->setValue(
      clamp_to(rising_delay_us, _MIN_OUTPUT_DELAY_US, _MAX_OUTPUT_DELAY_US));
  falling_delay_spin->setValue(
      clamp_to(falling_delay_us, _MIN_OUTPUT_DELAY_US, _MAX_OUTPUT_DELAY_US));
  (invert ? invert_radio : normal_radio)->setChecked(true);
  // Uses the raw readings, which may differ from the clamped values in the fields.
  last_read_back_text_ = QStringLiteral("✓ 读取: rise=%1 μs, fall=%2 μs, 极性=%3")
                             .arg(rising_delay_us)
                             .arg(falling_delay_us)
                             .arg(invert ? QStringLiteral("反") : QStringLiteral("正"));
  status_label->setStyleSheet(status_style(kGreen));
  status_label->setText(last_read_back_text_);
  // Must come last, when all three fields and the remembered text are in place. If the device's
  // own settings break the order, the warning replaces the green reading, which comes back once
  // the user corrects the fields.
  validate_edge_order();
}

// ---- The page ----

TriggerTab::TriggerTab(QWidget* parent) : Page(parent) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  // The content takes the width of the viewport, so the word-wrapped labels reflow and the page
  // scrolls vertically only.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(scroll);
  auto* content = new QWidget(scroll);
  scroll->setWidget(content);

  auto* grid = new QGridLayout(content);
  grid->setContentsMargins(18, 14, 18, 18);
  grid->setHorizontalSpacing(16);
  grid->setVerticalSpacing(12);

  auto* intro = new QLabel(
      QStringLiteral(
          "TTL 触发同步 — 让 DMD 与相机 / 电生理 / 外部触发器精确对齐。TRIG_IN_1/2 "
          "用于外部信号触发图案切换;TRIG_OUT_1/2 在每个图案开始时输出脉冲,用于同步采集。"),
      content);
  intro->setWordWrap(true);
  intro->setStyleSheet(QStringLiteral("color: #667085;"));
  grid->addWidget(intro, 0, 0, 1, 2);

  auto* notice = new QLabel(
      QStringLiteral("TI Rev. J 命令字段已复核。读取不会改变设备状态，可直接使用；Apply写入在完成"
                     "逻辑分析仪/示波器时序验收前保持锁定。"),
      content);
  notice->setWordWrap(true);
  notice->setStyleSheet(QStringLiteral(
      "background: #FFFAEB; color: #B54708; border: 1px solid #FEC84B; border-radius: 6px; "
      "padding: 9px; font-weight: 600;"));
  grid->addWidget(notice, 1, 0, 1, 2);

  acceptance_chk =
      new QCheckBox(QStringLiteral("专家验收模式：允许向真实 DLPC900 写入 Trigger 配置"), content);
  acceptance_chk->setObjectName(QStringLiteral("trigger_acceptance"));
  // Kept as a member so that `set_enabled_all` can append a reason to the plain text each time,
  // without piling up earlier reasons.
  acceptance_tooltip_ = QStringLiteral("仅在已连接示波器/逻辑分析仪并准备执行验收步骤时启用。");
  acceptance_chk->setToolTip(acceptance_tooltip_);
  grid->addWidget(acceptance_chk, 2, 0, 1, 2);

  in1_panel =
      new TriggerInputPanel(QStringLiteral("TRIG_IN_1 (BNC 输入 1)"),
                            QStringLiteral("典型用途:外部 button 触发 / 软件控制器发出的开始信号"),
                            true, TRIGGER_IN_1_INITIAL_MINIMUM_US, content);
  // This input has no delay: the field is hidden, 0 is reported for it, and only the edge can be
  // chosen.
  in2_panel = new TriggerInputPanel(
      QStringLiteral("TRIG_IN_2 (BNC 输入 2)"),
      QStringLiteral("Rev. J：只配置启停边沿，没有延时字段；Video Pattern/Pre-Stored "
                     "模式用于启动/停止序列。"),
      false, 0, content);
  out1_panel = new TriggerOutputPanel(
      QStringLiteral("TRIG_OUT_1 (BNC 输出 1)"),
      QStringLiteral("典型用途:通知电生理记录仪'图案开始'(delay=0)"), 1, content);
  out2_panel = new TriggerOutputPanel(
      QStringLiteral("TRIG_OUT_2 (BNC 输出 2)"),
      QStringLiteral("典型用途:相机 frame trigger,加 ~100μs 延迟让相机有时间 armed"), 2, content);
  in1_panel->setObjectName(QStringLiteral("trigger_in1_panel"));
  in2_panel->setObjectName(QStringLiteral("trigger_in2_panel"));
  out1_panel->setObjectName(QStringLiteral("trigger_out1_panel"));
  out2_panel->setObjectName(QStringLiteral("trigger_out2_panel"));
  grid->addWidget(in1_panel, 3, 0);
  grid->addWidget(in2_panel, 3, 1);
  grid->addWidget(out1_panel, 4, 0);
  grid->addWidget(out2_panel, 4, 1);
  grid->setRowMinimumHeight(3, 160);
  grid->setRowMinimumHeight(4, 218);

  manual_panel = new ManualTriggerPanel(content);
  grid->addWidget(manual_panel, 5, 0, 1, 2);
  grid->setRowMinimumHeight(5, 154);
  grid->setRowStretch(6, 1);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);

  for (TriggerInputPanel* panel : {in1_panel, in2_panel}) {
    // The panel's signals carry no channel, so the number is captured by value here and added when
    // the signal is passed on.
    const int number = panel == in1_panel ? 1 : 2;
    connect(panel, &TriggerInputPanel::apply_requested, this,
            [this, number](int delay, bool falling) { emit apply_input(number, delay, falling); });
    connect(panel, &TriggerInputPanel::read_requested, this,
            [this, number] { emit read_input(number); });
    connect(panel, &TriggerInputPanel::value_changed, this, [this] { emit content_changed(); });
  }
  for (TriggerOutputPanel* panel : {out1_panel, out2_panel}) {
    const int number = panel->channel;
    connect(panel, &TriggerOutputPanel::apply_requested, this,
            [this, number](bool invert, int rising, int falling) {
              emit apply_output(number, invert, rising, falling);
            });
    connect(panel, &TriggerOutputPanel::read_requested, this,
            [this, number] { emit read_output(number); });
    connect(panel, &TriggerOutputPanel::value_changed, this, [this] { emit content_changed(); });
  }
  // Ticking the box only asks for permission. The receiver decides, and can put the box back
  // through `set_acceptance_checked`.
  connect(acceptance_chk, &QCheckBox::toggled, this,
          [this](bool checked) { emit hardware_acceptance_requested(checked); });
  connect(manual_panel, &ManualTriggerPanel::refresh_ports_requested, this,
          &TriggerTab::manual_refresh_ports);
  connect(manual_panel, &ManualTriggerPanel::connect_requested, this, &TriggerTab::manual_connect);
  connect(manual_panel, &ManualTriggerPanel::disconnect_requested, this,
          &TriggerTab::manual_disconnect);
  connect(manual_panel, &ManualTriggerPanel::pulse_requested, this, &TriggerTab::manual_pulse);

  // The finishing pass: arrows always shown, no spin tooltip, focus by click or Tab only.
  harden_spin_arrows(this);
  // The search is recursive and finds only fields that exist by now, so it has to follow the
  // creation of all panels. It also reaches any spin boxes inside the manual trigger panel.
  for (QSpinBox* spin : findChildren<QSpinBox*>()) {
    spin->setFocusPolicy(Qt::StrongFocus);
    spin->setAccessibleDescription(
        QStringLiteral("滚轮用于滚动页面，不会修改数值或进入编辑焦点；请单击、按 Tab、"
                       "键盘输入或使用上下箭头修改。"));
  }
  for (QComboBox* combo : findChildren<QComboBox*>()) combo->setFocusPolicy(Qt::StrongFocus);
}

// Returns the same keys that `set_input_state` reads, so a saved state can be put back. Any
// channel other than 1 means the second input, whose delay is given as 0.
support::Map TriggerTab::get_input_state(int channel) const {
  const TriggerInputPanel* panel = channel == 1 ? in1_panel : in2_panel;
  return support::Map{
      {"delay_us", panel->supports_delay ? std::int64_t{panel->delay_spin->value()} : 0},
      {"falling_edge", panel->falling_radio->isChecked()}};
}

support::Map TriggerTab::get_output_state(int channel) const {
  const TriggerOutputPanel* panel = channel == 1 ? out1_panel : out2_panel;
  return support::Map{{"rising_delay_us", std::int64_t{panel->rising_delay_spin->value()}},
                      {"falling_delay_us", std::int64_t{panel->falling_delay_spin->value()}},
                      {"invert", panel->invert_radio->isChecked()}};
}

// A missing delay starts from the initial minimum, and the result is clamped to the field's
// present range. With the minimum raised to 200, a stored 150 is restored as 200.
void TriggerTab::set_input_state(int channel, const support::Map& state) {
  TriggerInputPanel* panel = channel == 1 ? in1_panel : in2_panel;
  if (panel->supports_delay)
    panel->delay_spin->setValue(clamp_to(int_of(state, "delay_us", TRIGGER_IN_1_INITIAL_MINIMUM_US),
                                         panel->delay_spin->minimum(),
                                         panel->delay_spin->maximum()));
  (bool_of(state, "falling_edge") ? panel->falling_radio : panel->rising_radio)->setChecked(true);
}

void TriggerTab::set_output_state(int channel, const support::Map& state) {
  TriggerOutputPanel* panel = channel == 1 ? out1_panel : out2_panel;
  // A state may hold one `delay_us` for both edges, which stands in for whichever edge has no
  // value of its own. `delay_us` 100 alone gives 100 and 100; with `rising_delay_us` 20 added, it
  // gives 20 and 100.
  const std::int64_t single = int_of(state, "delay_us", 0);
  panel->rising_delay_spin->setValue(clamp_to(int_of(state, "rising_delay_us", single),
                                              _MIN_OUTPUT_DELAY_US, _MAX_OUTPUT_DELAY_US));
  panel->falling_delay_spin->setValue(clamp_to(int_of(state, "falling_delay_us", single),
                                               _MIN_OUTPUT_DELAY_US, _MAX_OUTPUT_DELAY_US));
  (bool_of(state, "invert") ? panel->invert_radio : panel->normal_radio)->setChecked(true);
}

// Disables whole panels and not single buttons. Qt keeps a child that was disabled explicitly
// disabled when its parent is enabled again, so an Apply button blocked by an invalid edge order
// stays blocked.
void TriggerTab::set_enabled_all(bool enabled, const QString& reason) {
  for (QWidget* panel : {static_cast<QWidget*>(in1_panel), static_cast<QWidget*>(in2_panel),
                         static_cast<QWidget*>(out1_panel), static_cast<QWidget*>(out2_panel)})
    panel->setEnabled(enabled);
  acceptance_chk->setEnabled(enabled);
  manual_panel->set_configuration_enabled(enabled);
  if (!enabled && !reason.isEmpty())
    acceptance_chk->setToolTip(acceptance_tooltip_ + QStringLiteral("\n\n当前禁用原因：") + reason);
}

void TriggerTab::set_acceptance_checked(bool checked) {
  // Without the blocker, setting the box from code would emit `toggled` and send out another
  // acceptance request as if the user had clicked.
  const QSignalBlocker blocker(acceptance_chk);
  acceptance_chk->setChecked(checked);
}

// Takes effect on the first input only. A value out of range raises `ValueError` from the panel,
// and the field may move, which then emits `content_changed`.
void TriggerTab::set_input_1_minimum_delay(int minimum_delay_us) {
  in1_panel->set_minimum_delay(minimum_delay_us);
}

}  // namespace dlpc900::gui
