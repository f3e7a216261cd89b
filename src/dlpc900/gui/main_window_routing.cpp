// MainWindow facet: accessory, closed-loop and remote-control event routing.
// What is here so far: the fluorescence analysis context; the routing comes with the project and
// glue work.

#include "dlpc900/gui/camera_registration_tab.hpp"
#include "dlpc900/gui/editor/pattern_editor.hpp"
#include "dlpc900/gui/fluorescence_tab.hpp"
#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/remote_control_tab.hpp"

namespace dlpc900::gui {

FluorescenceContext MainWindow::_fluorescence_analysis_context() const {
  FluorescenceContext context;
  if (editor) context.patterns = editor->get_patterns();
  if (registration) {
    context.registrations = registration->get_registrations();
    context.active_registration_id = registration->get_active_id().toStdString();
  }
  return context;
}

void MainWindow::_on_fluorescence_measurement(const FluorescenceMeasurement&) {}
void MainWindow::_on_closed_loop_decision(const std::shared_ptr<const domain::ClosedLoopDecision>&,
                                          bool) {}
void MainWindow::_on_integration_event(const QString&, const support::Value&,
                                       const std::exception_ptr&) {}
void MainWindow::_on_integration_telemetry(const support::Value&, const std::exception_ptr&) {}
void MainWindow::_on_remote_command(const std::shared_ptr<const RemoteCommandRequest>&) {}
void MainWindow::_refresh_remote_snapshot() {}

}  // namespace dlpc900::gui
