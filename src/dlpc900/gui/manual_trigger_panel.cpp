/*
 * Builds a group box with a port picker, a pulse-width box, a wiring checkbox and a status line,
 * and turns button clicks into signals that carry the current inputs. No serial port is opened
 * here: the outcome of a request comes back through the public setters and show functions. Three
 * flags (configuration enabled, adapter connected, runtime ready) are stored by their setters, and
 * update_controls() derives the enabled state of the inputs and buttons from them. Port labels are
 * composed in set_ports() and taken apart again in selected_port(), so the two must agree on the
 * separator.
 */
#include "dlpc900/gui/manual_trigger_panel.hpp"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>

#include "dlpc900/gui/trigger_tab.hpp"

namespace dlpc900::gui {

namespace {

// Joins device and description in set_ports() and marks the cut in selected_port(). Both must use
// this one string, or an edited label would be returned with its description still attached.
const QString kSeparator = QStringLiteral(" — ");
const QString kGreen = QStringLiteral("#067647");
const QString kAmber = QStringLiteral("#B54708");
const QString kRed = QStringLiteral("#B42318");

}  // namespace

ManualTriggerPanel::ManualTriggerPanel(QWidget* parent)
    : QGroupBox(QStringLiteral("TRIG_IN_1 手动单步（外接 USB-TTL/MCU）"), parent),
      runtime_reason_(QStringLiteral("请先上传并启动等待外部上升沿的 OTF 序列。")) {
  setObjectName(QStringLiteral("manual_trigger_panel"));
  auto* grid = new QGridLayout(this);
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(8);

  auto* notice = new QLabel(
      QStringLiteral("DLPC900 USB 不能模拟 TRIG_IN_1 电气边沿。本按钮通过外接 USB 串口小板在 J20 "
                     "TRIG_IN_1 产生一次低→高→低脉冲；默认上升沿推进一帧，尾随下降沿只把线路恢复为"
                     "低电平。"),
      this);
  notice->setWordWrap(true);
  notice->setStyleSheet(QStringLiteral("color: #475467;"));
  grid->addWidget(notice, 0, 0, 1, 6);

  grid->addWidget(new QLabel(QStringLiteral("适配器串口"), this), 1, 0);
  port_combo = new NoWheelTriggerComboBox(this);
  port_combo->setObjectName(QStringLiteral("manual_trigger_port"));
  // Editable, so a device that is not listed can be typed. The visible text may therefore differ
  // from the current entry, which selected_port() has to sort out.
  port_combo->setEditable(true);
  port_combo->setMinimumWidth(210);
  port_combo->setToolTip(QStringLiteral("选择烧录了 Pulsewick 固件的 USB 串口。"));
  grid->addWidget(port_combo, 1, 1, 1, 2);
  refresh_btn = new QPushButton(QStringLiteral("刷新串口"), this);
  connect_btn = new QPushButton(QStringLiteral("连接适配器"), this);
  disconnect_btn = new QPushButton(QStringLiteral("断开适配器"), this);
  grid->addWidget(refresh_btn, 1, 3);
  grid->addWidget(connect_btn, 1, 4);
  grid->addWidget(disconnect_btn, 1, 5);

  grid->addWidget(new QLabel(QStringLiteral("高电平脉宽"), this), 2, 0);
  pulse_width_spin = new NoWheelTriggerSpinBox(this);
  pulse_width_spin->setObjectName(QStringLiteral("manual_trigger_width"));
  pulse_width_spin->setRange(1, 100);
  pulse_width_spin->setValue(5);
  pulse_width_spin->setSuffix(QStringLiteral(" ms"));
  pulse_width_spin->setKeyboardTracking(false);
  // QWidget::setToolTip is not virtual, so the cast picks the QWidget version whatever the spin
  // box class declares under that name.
  static_cast<QWidget*>(pulse_width_spin)->setToolTip(QString());
  grid->addWidget(pulse_width_spin, 2, 1);
  wiring_chk =
      new QCheckBox(QStringLiteral("已确认 3.3 V TTL、共地，且 TRIG_IN_2 当前处于使能电平"), this);
  wiring_chk->setToolTip(
      QStringLiteral("J19/J21 跳帽只选择输入缓冲器电源，不能代替 J20 信号脚上的电平。"));
  grid->addWidget(wiring_chk, 2, 2, 1, 3);
  pulse_btn = new QPushButton(QStringLiteral("发送一次 TRIG_IN_1 上升沿"), this);
  pulse_btn->setProperty("variant", QStringLiteral("primary"));
  grid->addWidget(pulse_btn, 2, 5);

  status_label = new QLabel(runtime_reason_, this);
  status_label->setWordWrap(true);
  set_status_color(kAmber);
  grid->addWidget(status_label, 3, 0, 1, 6);

  connect(refresh_btn, &QPushButton::clicked, this, [this] { emit refresh_ports_requested(); });
  connect(connect_btn, &QPushButton::clicked, this,
          [this] { emit connect_requested(selected_port(), MANUAL_TRIGGER_BAUDRATE); });
  connect(disconnect_btn, &QPushButton::clicked, this, [this] { emit disconnect_requested(); });
  // The box holds milliseconds and the signal carries microseconds: the default 5 is sent as 5000,
  // and the range 1 to 100 gives 1000 to 100000.
  connect(pulse_btn, &QPushButton::clicked, this,
          [this] { emit pulse_requested(pulse_width_spin->value() * 1000); });
  connect(wiring_chk, &QCheckBox::toggled, this, [this] { update_controls(); });
  // The flags start as enabled, not connected and not ready, so at first just the port box,
  // refresh and connect can be used.
  update_controls();
}

QString ManualTriggerPanel::selected_port() const {
  const int index = port_combo->currentIndex();
  // An edit text that no longer matches the current entry is what the operator typed.
  if (index >= 0 && port_combo->itemText(index) == port_combo->currentText()) {
    const QString device = port_combo->itemData(index).toString().trimmed();
    // An entry without a device name falls through to the visible text.
    if (!device.isEmpty()) return device;
  }
  QString text = port_combo->currentText();
  // The first separator counts, so a description that contains another one is dropped whole: "COM3
  // — A — B" gives "COM3".
  const int cut = text.indexOf(kSeparator);
  if (cut >= 0) text = text.left(cut);
  return text.trimmed();
}

void ManualTriggerPanel::select_port(const QString& port) {
  for (int i = 0; i < port_combo->count(); ++i) {
    if (port_combo->itemData(i).toString() == port) {
      port_combo->setCurrentIndex(i);
      return;
    }
  }
  // Clearing the index also empties the edit text, so it must come before setEditText().
  port_combo->setCurrentIndex(-1);
  port_combo->setEditText(port);
}

void ManualTriggerPanel::set_ports(const std::vector<std::pair<QString, QString>>& ports) {
  // Must be read before clear(), which discards both the entries and the typed text. The blocker
  // then keeps the refill from sending the combo box's change signals.
  const QString remembered = selected_port();
  const QSignalBlocker blocker(port_combo);
  port_combo->clear();
  for (const auto& [device, description] : ports)
    port_combo->addItem(description.isEmpty() ? device : device + kSeparator + description, device);
  // Nothing chosen or typed yet: the first port stays selected.
  if (!remembered.isEmpty()) select_port(remembered);
}

void ManualTriggerPanel::set_adapter_connected(bool connected, const QString& port) {
  adapter_connected_ = connected;
  // A disconnect, or a connect without a port name, leaves the operator's choice as it is.
  if (connected && !port.isEmpty()) select_port(port);
  update_controls();
}

void ManualTriggerPanel::set_runtime_ready(bool ready, const QString& reason) {
  // The flag is stored even when the reason is empty, so the pulse button follows readiness while
  // an earlier message stays visible.
  runtime_ready_ = ready;
  if (!reason.isEmpty()) {
    runtime_reason_ = reason;
    status_label->setText(reason);
    set_status_color(ready ? kGreen : kAmber);
  }
  update_controls();
}

void ManualTriggerPanel::set_configuration_enabled(bool enabled) {
  configuration_enabled_ = enabled;
  update_controls();
}

void ManualTriggerPanel::show_status(const QString& text, bool error) {
  // runtime_reason_ is left alone, so runtime_reason() still returns the last readiness text after
  // this message has replaced it on screen.
  status_label->setText(text);
  set_status_color(error ? kRed : kGreen);
}

void ManualTriggerPanel::show_pulse_result(int count, int pulse_width_us) {
  status_label->setText(QStringLiteral("已发送第 %1 次真实上升沿；高电平 %2 ms。")
                            .arg(count)
                            .arg(pulse_width_us / 1000.0, 0, 'f', 1));
  set_status_color(kGreen);
}

void ManualTriggerPanel::set_status_color(const QString& color) {
  status_label->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(color));
}

void ManualTriggerPanel::update_controls() {
  const bool enabled = configuration_enabled_;
  const bool connected = adapter_connected_;
  // Port choice and connecting are for the unconnected state, while the second group needs a
  // connection. A disabled configuration turns off both, disconnect included.
  for (QWidget* widget : {static_cast<QWidget*>(port_combo), static_cast<QWidget*>(refresh_btn),
                          static_cast<QWidget*>(connect_btn)})
    widget->setEnabled(enabled && !connected);
  for (QWidget* widget :
       {static_cast<QWidget*>(disconnect_btn), static_cast<QWidget*>(pulse_width_spin),
        static_cast<QWidget*>(wiring_chk)})
    widget->setEnabled(enabled && connected);
  // Four conditions must hold together, so losing any one of them, such as unticking the wiring
  // box, disables the pulse button at once.
  pulse_btn->setEnabled(enabled && connected && runtime_ready_ && wiring_chk->isChecked());
}

}  // namespace dlpc900::gui
