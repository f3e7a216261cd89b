#include "dlpc900/gui/trigger_tab.hpp"

#include <QVBoxLayout>

#include "dlpc900/gui/manual_trigger_panel.hpp"

namespace dlpc900::gui {

TriggerInputPanel::TriggerInputPanel(int channel_number, QWidget* parent)
    : QWidget(parent), channel(channel_number) {}

void TriggerInputPanel::update_from_device(std::int64_t, bool) {}

TriggerOutputPanel::TriggerOutputPanel(int channel_number, QWidget* parent)
    : QWidget(parent), channel(channel_number) {}

void TriggerOutputPanel::update_from_device(std::int64_t, std::int64_t, bool) {}

TriggerTab::TriggerTab(QWidget* parent) : Page(parent) {
  auto* layout = new QVBoxLayout(this);
  in1_panel = new TriggerInputPanel(1, this);
  in2_panel = new TriggerInputPanel(2, this);
  out1_panel = new TriggerOutputPanel(1, this);
  out2_panel = new TriggerOutputPanel(2, this);
  manual_panel = new ManualTriggerPanel(this);
  for (QWidget* panel : {static_cast<QWidget*>(in1_panel), static_cast<QWidget*>(in2_panel),
                         static_cast<QWidget*>(out1_panel), static_cast<QWidget*>(out2_panel),
                         static_cast<QWidget*>(manual_panel)})
    layout->addWidget(panel);
  layout->addStretch(1);
}

support::Map TriggerTab::get_input_state(int channel) const {
  if ((channel == 1 || channel == 2) && !input_states_[channel].empty())
    return input_states_[channel];
  return support::Map{{"delay_us", channel == 1 ? 105 : 0}, {"falling_edge", false}};
}

support::Map TriggerTab::get_output_state(int channel) const {
  if ((channel == 1 || channel == 2) && !output_states_[channel].empty())
    return output_states_[channel];
  return support::Map{{"rising_delay_us", 0}, {"falling_delay_us", 0}, {"invert", false}};
}

void TriggerTab::set_input_state(int channel, const support::Map& state) {
  if (channel == 1 || channel == 2) input_states_[channel] = state;
}
void TriggerTab::set_output_state(int channel, const support::Map& state) {
  if (channel == 1 || channel == 2) output_states_[channel] = state;
}
void TriggerTab::set_enabled_all(bool, const QString&) {}
void TriggerTab::set_acceptance_checked(bool) {}
void TriggerTab::set_input_1_minimum_delay(int) {}

}  // namespace dlpc900::gui
