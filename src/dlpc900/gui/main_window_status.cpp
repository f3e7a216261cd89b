// MainWindow facet: status polling and snapshot interpretation.
// Declared and wired; filled by the device page work.

#include "dlpc900/gui/main_window.hpp"

namespace dlpc900::gui {

void MainWindow::_check_device_connection() {}

}  // namespace dlpc900::gui
