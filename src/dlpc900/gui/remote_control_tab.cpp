#include "dlpc900/gui/remote_control_tab.hpp"

namespace dlpc900::gui {

RemoteControlTab::RemoteControlTab(QWidget* parent) : Page(parent) {}

bool RemoteControlTab::running() const { return false; }
void RemoteControlTab::stop_server() {}
void RemoteControlTab::update_snapshot(const support::Map& snapshot) { snapshot_ = snapshot; }
void RemoteControlTab::record_dispatch_result(const RemoteCommandRequestPtr&, bool,
                                              const QString&) {}
support::Map RemoteControlTab::get_project_state() const { return state_; }
void RemoteControlTab::set_project_state(const support::Map& state) { state_ = state; }
void RemoteControlTab::shutdown() {}

}  // namespace dlpc900::gui
