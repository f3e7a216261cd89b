#pragma once
// The trigger page (page key "trigger"): TRIG_IN and TRIG_OUT panels and the manual pulse panel.
// Stand-in: the panels' read-back setters, the page's signals, getters and setters the main window
// uses; the page comes with its own work.

#include <QString>
#include <QWidget>
#include <array>
#include <cstdint>

#include "dlpc900/gui/page.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900::gui {

class ManualTriggerPanel;

class TriggerInputPanel : public QWidget {
  Q_OBJECT

 public:
  explicit TriggerInputPanel(int channel, QWidget* parent = nullptr);
  // Shows a read-back from the controller.
  void update_from_device(std::int64_t delay_us, bool falling_edge);

  const int channel;
};

class TriggerOutputPanel : public QWidget {
  Q_OBJECT

 public:
  explicit TriggerOutputPanel(int channel, QWidget* parent = nullptr);
  void update_from_device(std::int64_t rising_delay_us, std::int64_t falling_delay_us, bool invert);

  const int channel;
};

class TriggerTab : public Page {
  Q_OBJECT

 public:
  explicit TriggerTab(QWidget* parent = nullptr);

  // {"delay_us", "falling_edge"}.
  support::Map get_input_state(int channel) const;
  // {"rising_delay_us", "falling_delay_us", "invert"}.
  support::Map get_output_state(int channel) const;
  void set_input_state(int channel, const support::Map& state);
  void set_output_state(int channel, const support::Map& state);
  void set_enabled_all(bool enabled, const QString& reason = {});
  void set_acceptance_checked(bool checked);
  void set_input_1_minimum_delay(int minimum_delay_us);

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
  // Per channel (index 1 and 2), as last set.
  std::array<support::Map, 3> input_states_;
  std::array<support::Map, 3> output_states_;
};

}  // namespace dlpc900::gui
