#include "dlpc900/gui/manual_trigger_panel.hpp"

namespace dlpc900::gui {

ManualTriggerPanel::ManualTriggerPanel(QWidget* parent) : QWidget(parent) {}

void ManualTriggerPanel::set_ports(const std::vector<std::pair<QString, QString>>&) {}
void ManualTriggerPanel::set_adapter_connected(bool, const QString&) {}
void ManualTriggerPanel::set_runtime_ready(bool, const QString&) {}
void ManualTriggerPanel::show_status(const QString&, bool) {}
void ManualTriggerPanel::show_pulse_result(int, int) {}

}  // namespace dlpc900::gui
