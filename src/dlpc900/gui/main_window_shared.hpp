#pragma once
// What the main window's source files share: its logger and the text of a caught failure.

#include <QString>
#include <exception>

#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/plugins.hpp"

namespace dlpc900::gui {

inline const support::Logger& window_log() {
  return support::get_logger("dlpc900.gui.main_window");
}

inline QString error_text(const std::exception_ptr& error) {
  return QString::fromStdString(support::error_text(error));
}

}  // namespace dlpc900::gui
