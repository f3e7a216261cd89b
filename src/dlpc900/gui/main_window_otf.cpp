// MainWindow facet: the single-frame On-The-Fly upload and the completion of every OTF job.
// Declared and wired; filled by the On-The-Fly run work.

#include "dlpc900/gui/main_window.hpp"

namespace dlpc900::gui {

void MainWindow::_on_upload_pattern(const QByteArray&) {}
void MainWindow::_on_otf_progress(int, int) {}
void MainWindow::_on_otf_succeeded(const OTFRunResultPtr&) {}
void MainWindow::_on_otf_failed(const std::exception_ptr&) {}

}  // namespace dlpc900::gui
