#pragma once
// The trigger page (page key "trigger"): the TRIG_IN_1/2 and TRIG_OUT_1/2 panels, the per-run
// expert acceptance check box and the manual TRIG_IN_1 pulse panel.
//
// The page never talks to the controller: Apply and Read become signals that the main window
// turns into short device actions, and the window answers through the panels'
// `update_from_device` and the page's setters. The acceptance check box only mirrors the window's
// per-run flag. Setters go through the widgets, so every value they change emits
// `content_changed` (the window suppresses its dirty mark while it applies a project).

#include <QComboBox>
#include <QGroupBox>
#include <QSpinBox>
#include <QString>
#include <cstdint>
#include <map>
#include <utility>

#include "dlpc900/gui/page.hpp"
#include "dlpc900/support/value.hpp"

class QCheckBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QScrollArea;

namespace dlpc900::gui {

class ManualTriggerPanel;

inline constexpr int _MAX_INPUT_DELAY_US = 65535;
inline constexpr int _MIN_OUTPUT_DELAY_US = -20;
inline constexpr int _MAX_OUTPUT_DELAY_US = 20000;
// The DLP6500 minimum TRIG_IN_1 delay with all 15 DMD blocks active.
inline constexpr int TRIGGER_IN_1_INITIAL_MINIMUM_US = 105;

// Requirement texts of the output edge order, by (channel, inverted).
const std::map<std::pair<int, bool>, QString>& _EDGE_ORDER_REQUIREMENT_TEXT();

// Spin and combo boxes of the page: the wheel scrolls the page, never the value. Every tooltip
// set through the class passes `_no_wheel_tooltip`.
class NoWheelTriggerSpinBox : public QSpinBox {
  Q_OBJECT

 public:
  explicit NoWheelTriggerSpinBox(QWidget* parent = nullptr);
  void setToolTip(const QString& text);

 protected:
  void wheelEvent(QWheelEvent* event) override;
};

class NoWheelTriggerComboBox : public QComboBox {
  Q_OBJECT

 public:
  explicit NoWheelTriggerComboBox(QWidget* parent = nullptr);
  void setToolTip(const QString& text);

 protected:
  void wheelEvent(QWheelEvent* event) override;
};

class TriggerInputPanel : public QGroupBox {
  Q_OBJECT

 public:
  TriggerInputPanel(const QString& title, const QString& hint = {}, bool supports_delay = true,
                    int minimum_delay_us = 0, QWidget* parent = nullptr);

  void set_status(const QString& text);
  // Raises "TRIG_IN_1最小延时超出uint16范围" outside 0..65535. A value that sat on the previous
  // minimum follows the new one; a value above it stays.
  void set_minimum_delay(std::int64_t minimum_delay_us);
  // Shows a read-back; a delay below the current minimum is quoted in an amber warning.
  void update_from_device(std::int64_t delay_us, bool falling_edge);

  NoWheelTriggerSpinBox* delay_spin = nullptr;
  QRadioButton* rising_radio = nullptr;
  QRadioButton* falling_radio = nullptr;
  QPushButton* apply_btn = nullptr;
  QPushButton* read_btn = nullptr;
  QLabel* status_label = nullptr;
  const bool supports_delay;
  int minimum_delay_us = 0;

 signals:
  void apply_requested(int delay_us, bool falling_edge);
  void read_requested();
  // A delay or edge changed.
  void value_changed();

 private:
  void set_status_style(const QString& color);
};

class TriggerOutputPanel : public QGroupBox {
  Q_OBJECT

 public:
  // Raises "Trigger output channel must be 1 or 2" for another channel.
  TriggerOutputPanel(const QString& title, const QString& hint = {}, int channel = 1,
                     QWidget* parent = nullptr);

  // Also remembered as the last read-back text.
  void set_status(const QString& text);
  void update_from_device(std::int64_t rising_delay_us, std::int64_t falling_delay_us, bool invert);
  // The refusal text of the current widgets' edge order, or empty when the order holds.
  QString edge_order_error() const;

  NoWheelTriggerSpinBox* rising_delay_spin = nullptr;
  NoWheelTriggerSpinBox* falling_delay_spin = nullptr;
  QRadioButton* normal_radio = nullptr;
  QRadioButton* invert_radio = nullptr;
  QPushButton* apply_btn = nullptr;
  QPushButton* read_btn = nullptr;
  QLabel* status_label = nullptr;
  const int channel;

 signals:
  void apply_requested(bool invert, int rising_delay_us, int falling_delay_us);
  void read_requested();
  void value_changed();

 private:
  // Enables or disables Apply and shows or clears the warning; true when the order holds.
  bool validate_edge_order();
  void on_apply();

  QString last_read_back_text_;
};

class TriggerTab : public Page {
  Q_OBJECT

 public:
  explicit TriggerTab(QWidget* parent = nullptr);

  // {"delay_us", "falling_edge"}; channel 1 is TRIG_IN_1, any other TRIG_IN_2 (delay always 0).
  support::Map get_input_state(int channel) const;
  // {"rising_delay_us", "falling_delay_us", "invert"}; channel 1 or else 2.
  support::Map get_output_state(int channel) const;
  void set_input_state(int channel, const support::Map& state);
  // A single older "delay_us" stands in for whichever edge delay is missing.
  void set_output_state(int channel, const support::Map& state);
  void set_enabled_all(bool enabled, const QString& reason = {});
  // Without emitting anything.
  void set_acceptance_checked(bool checked);
  void set_input_1_minimum_delay(int minimum_delay_us);

  QScrollArea* scroll = nullptr;
  QCheckBox* acceptance_chk = nullptr;
  TriggerInputPanel* in1_panel = nullptr;
  TriggerInputPanel* in2_panel = nullptr;
  TriggerOutputPanel* out1_panel = nullptr;
  TriggerOutputPanel* out2_panel = nullptr;
  ManualTriggerPanel* manual_panel = nullptr;

 signals:
  void apply_input(int channel, int delay_us, bool falling_edge);
  void read_input(int channel);
  void apply_output(int channel, bool invert, int rising_delay_us, int falling_delay_us);
  void read_output(int channel);
  void hardware_acceptance_requested(bool accepted);
  void manual_refresh_ports();
  void manual_connect(const QString& port, int baudrate);
  void manual_disconnect();
  void manual_pulse(int pulse_width_us);

 private:
  QString acceptance_tooltip_;
};

}  // namespace dlpc900::gui
